// Scripted tokens for the PIN dialog's tests and the gallery: a Bench of
// attached tokens (name, PIN, saved PIN) that every login object the dialog
// makes shares, and the login object that answers from it. It records the
// verifications and counts the live objects.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "token/tests/stub_login_type.h"

namespace corvan::ui::testing {

struct TokenSpec {
    std::string name;
    std::string pin = "1234";
    bool saved = false;
    bool savedOk = true;
    int wrongResult = 1;
    bool opens = true;
};

// The attached tokens, shared by every login object the dialog makes.
struct Bench {
    std::vector<TokenSpec> tovi2;
    std::vector<TokenSpec> tovi3;
    int usfOpenResult = 0;
    std::string usfPath;
    std::vector<std::string> calls;  // "saved:1", "pin:0:1234"
    int liveObjects = 0;
    std::vector<TokenSpec>& tokens(int kind) { return kind == token::kKindTovi3 ? tovi3 : tovi2; }
};

class FakeLogin final : public token::testing::StubLoginType {
public:
    FakeLogin(Bench& bench, int kind) : StubLoginType(kind), bench_(bench), kind_(kind) { ++bench_.liveObjects; }
    ~FakeLogin() override { --bench_.liveObjects; }

    int GetModuleCount() override { return kind_ == token::kKindUSF ? 1 : static_cast<int>(list().size()); }
    int OpenDevice(int index) override {
        if (kind_ == token::kKindUSF) return bench_.usfOpenResult;
        if (index < 0 || index >= static_cast<int>(list().size()) || !list()[index].opens) return 1;
        open_ = index;
        return 0;
    }
    int CloseDevice() override {
        open_ = -1;
        return 0;
    }
    int GetModuleName(char* out) override {
        const std::string& name = current().name;
        std::memcpy(out, name.data(), std::min<std::size_t>(name.size(), 32));
        return 0;
    }
    int HasSavedPIN() override { return current().saved ? 0 : 1; }
    int VerifySavedPIN(const std::uint8_t*) override {
        bench_.calls.push_back("saved:" + std::to_string(open_));
        return current().savedOk ? 0 : 1;
    }
    int VerifyUserPIN(const std::uint8_t* pin, int len) override {
        const std::string typed(reinterpret_cast<const char*>(pin), static_cast<std::size_t>(len));
        bench_.calls.push_back("pin:" + std::to_string(open_) + ":" + typed);
        return typed == current().pin ? 0 : current().wrongResult;
    }
    int ReadFreeMemory(token::TokenMemoryId, int len, std::uint8_t* out) override {
        std::memset(out, 0, static_cast<std::size_t>(len));
        return 0;
    }
    int WriteFreeMemory(token::TokenMemoryId, int, const std::uint8_t*) override { return 1; }
    int ReadMemory(token::TokenMemoryId, int, std::uint8_t*) override { return 1; }
    int ReadMemoryWithKey(token::TokenMemoryId, int, const std::uint8_t*, std::uint8_t*) override { return 1; }
    int WriteMemory(token::TokenMemoryId, int, const std::uint8_t*) override { return 1; }
    int WriteMemoryWithKey(token::TokenMemoryId, int, const std::uint8_t*, const std::uint8_t*) override { return 1; }
    int ReadMemoryNoKey(token::TokenMemoryId, int, std::uint8_t*) override { return 1; }
    int WriteMemoryNoKey(token::TokenMemoryId, int, const std::uint8_t*) override { return 1; }
    int CheckModulePresence() override { return open_ >= 0 ? 0 : 1; }
    int GetModuleSerial(std::uint8_t*) override { return 1; }
    int SavePIN(const std::uint8_t*, int, const std::uint8_t*) override { return 1; }
    int ReadSalt(std::uint8_t*, int) override { return -1; }
    int WriteSalt(const std::uint8_t*, int) override { return -1; }
    void* GetDevice() override { return nullptr; }
    void SetFileName(const char* path) override { bench_.usfPath = path; }

    int openIndex() const { return open_; }

private:
    std::vector<TokenSpec>& list() { return bench_.tokens(kind_); }
    TokenSpec& current() { return list().at(static_cast<std::size_t>(open_)); }

    Bench& bench_;
    int kind_;
    int open_ = -1;
};

}  // namespace corvan::ui::testing
