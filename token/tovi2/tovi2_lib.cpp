#include "token/tovi2/tovi2_lib.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "token/tovi2/tovi2_driver.h"
#include "token/tovi2/tovi2_hid.h"
#include "token/tovi2/tovi2_settings.h"

namespace corvan::token {

namespace {

std::atomic<int> gBusy{0};

void pauseMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Three waits of `timeoutMs` each; before the third, the lock is freed once
// from a holder that keeps it without using it. A holder that died has lost
// the lock to the kernel already; one that is stopped (a signal, a
// debugger) is the holder this release is for. A holder that is merely
// slow runs on and keeps the lock: freeing it would let two processes talk
// to the token at once and mix up both dialogues.
int acquireTransportLock(platform::NamedLock& lock, int timeoutMs) {
    platform::LockResult r = lock.lock(timeoutMs);
    if (r == platform::LockResult::Timeout) r = lock.lock(timeoutMs);
    if (r == platform::LockResult::Timeout) {
        lock.forceReleaseIfStopped();
        r = lock.lock(timeoutMs);
    }
    if (r != platform::LockResult::Acquired) return kT2NotReady;
    gBusy = 1;
    return 0;
}

struct ErrorText {
    int code;
    const char* text;
};

// Texts of the codes the library returns.
constexpr ErrorText kErrorTexts[] = {
    {kT2Ok, "The operation completed successfully."},
    {kT2FileNotFound, "The token refused the PIN."},
    {kT2InvalidAccess, "The token refused the access."},
    {kT2WriteProtect, "The token refused to give out the data."},
    {kT2BadUnit, "The token cannot be found."},
    {kT2NotReady, "The token is not ready."},
    {kT2BadCommand, "The token does not recognise the command."},
    {kT2GenFailure, "The token is not functioning."},
    {kT2NotSupported, "The request is not supported."},
    {kT2AdapterHardware, "The token reported a hardware error."},
    {kT2InvalidParameter, "The parameter is incorrect."},
    {kT2OpenFailed, "The system cannot open the device or file specified."},
    {kT2InvalidEaName, "The token gave an invalid answer."},
    {kT2LogonFailure, "The user name or password is incorrect."},
    {kT2PinTooLong, "Pin length is restricted to 16 byte!"},
};

}  // namespace

int Tovi2BusyFlag() { return gBusy.load(); }

class CToviWrapper {
public:
    explicit CToviWrapper(int useHid) {
        gBusy = 0;
        hid_ = std::make_unique<CTovi2HProtocol>();
        driver_ = std::make_unique<CTovi2Protocol>();
        if (useHid) {
            hid_->kindFlag = kT2KindHid;
            current_ = hid_.get();
        } else {
            driver_->kindFlag = kT2KindDriver;
            current_ = driver_.get();
        }
    }

    virtual ~CToviWrapper() {
        for (int i = 0; i < 20 && gBusy.load() == 1; ++i) pauseMs(100);
        hid_.reset();
        driver_.reset();
    }

    CToviBaseProtocol* current() const { return current_.load(); }

    int selectProtocol(int useHid) {
        const int kind = useHid ? kT2KindHid : kT2KindDriver;
        if (kind != current()->kindFlag) {
            current()->CloseDevice();
            pauseMs(50);
            hid_->kindFlag = kind;
            driver_->kindFlag = kind;
            current_ = useHid ? static_cast<CToviBaseProtocol*>(hid_.get()) : driver_.get();
        }
        pauseMs(50);
        return 0;
    }

    // One transport operation under the token lock, repeated once on failure
    // when `retry`.
    template <typename Op>
    int locked(int timeoutMs, bool retry, Op op) {
        CToviBaseProtocol* t = current();
        std::shared_ptr<platform::NamedLock> lock = t->tokenLock();
        if (lock && acquireTransportLock(*lock, timeoutMs)) return kT2NotReady;
        int rc = op(t);
        if (retry && rc != 0) rc = op(t);
        gBusy = 0;
        if (lock) lock->unlock();
        return rc;
    }

    // A memory transfer in pieces of at most 64 bytes; op(t, address, n, offset).
    template <typename Op>
    int pieces(int address, int len, bool retry, Op op) {
        if (len <= 0) return 0;
        for (int offset = 0; offset < len;) {
            const int n = std::min(kTovi2PieceSize, len - offset);
            int rc = locked(kTovi2LockWaitMs, retry,
                            [&](CToviBaseProtocol* t) { return op(t, address + offset, n, offset); });
            if (rc) return rc;
            offset += n;
        }
        return 0;
    }

    int openDevice(int index) {
        std::error_code ec;
        std::unique_ptr<platform::NamedLock> select = platform::NamedLock::openBreakable(kTovi2SelectLockName, ec);
        if (!select) return kT2OpenFailed;
        if (acquireTransportLock(*select, kTovi2LockWaitMs)) return kT2NotReady;
        CToviBaseProtocol* t = current();
        t->CloseDevice();
        int rc = t->SelectDevice(index);
        select->unlock();
        select.reset();
        if (rc) return rc;
        if (driver_->kindFlag == kT2KindDriver) {
            t->RefreshKeySlotCounts();
            gBusy = 0;
            return 0;
        }
        std::shared_ptr<platform::NamedLock> lock = t->tokenLock();
        if (!lock) return kT2NotReady;
        if (acquireTransportLock(*lock, kTovi2LockWaitMs)) return kT2NotReady;
        t->RefreshKeySlotCounts();
        lock->unlock();
        gBusy = 0;
        return 0;
    }

    // A write from a private copy of the caller's data.
    template <typename Op>
    int copiedWrite(int address, int len, const uint8_t* data, Op op) {
        if (len <= 0) return 0;
        std::vector<uint8_t> copy(static_cast<size_t>(len) + 16, 0);
        std::memcpy(copy.data(), data, static_cast<size_t>(len));
        int rc = pieces(address, len, true, [&](CToviBaseProtocol* t, int a, int n, int off) {
            return op(t, a, n, copy.data() + off);
        });
        OPENSSL_cleanse(copy.data(), copy.size());
        return rc;
    }

    // A block operation that works on `out` after copying `in`; each attempt
    // starts again from the caller's block.
    template <typename Op>
    int blockOp(const uint8_t* in, uint8_t* out, Op op) {
        uint8_t source[16];
        std::memcpy(source, in, 16);
        int rc = locked(kTovi2LockWaitMs, true, [&](CToviBaseProtocol* t) {
            std::memcpy(out, source, 16);
            return op(t, out);
        });
        OPENSSL_cleanse(source, sizeof source);
        return rc;
    }

    CTovi2HProtocol* hid() const { return hid_.get(); }
    CTovi2Protocol* driver() const { return driver_.get(); }

private:
    std::atomic<CToviBaseProtocol*> current_{nullptr};
    std::unique_ptr<CTovi2HProtocol> hid_;
    std::unique_ptr<CTovi2Protocol> driver_;
};

namespace {

bool accessKey(std::array<uint8_t, 16>& key) {
    std::optional<Tovi2Settings> s = Tovi2CurrentSettings();
    if (!s) return false;
    key = s->accessKey;
    return true;
}

}  // namespace

CTovi::CTovi(int useHid) : wrapper_(std::make_unique<CToviWrapper>(useHid)) {}
CTovi::~CTovi() = default;

CToviBaseProtocol* CTovi::transport() const { return wrapper_->current(); }

int CTovi::SelectProtocol(int useHid) { return wrapper_->selectProtocol(useHid); }

int CTovi::OpenDevice(int index) { return wrapper_->openDevice(index); }

int CTovi::CloseDevice() {
    wrapper_->current()->CloseDevice();
    return 0;
}

int CTovi::LoadSessionKeys(const uint8_t* sk1, const uint8_t* sk2, const uint8_t* sk3, const uint8_t* sk4) {
    return wrapper_->locked(kTovi2SessionKeyLockWaitMs, true,
                            [&](CToviBaseProtocol* t) { return t->LoadSessionKeys(sk1, sk2, sk3, sk4); });
}

int CTovi::SetNotifyCallback(Tovi2NotifyCallback callback, void* context) {
    wrapper_->hid()->SetNotifyCallback(callback, context);
    wrapper_->driver()->SetNotifyCallback(callback, context);
    return 0;
}

int CTovi::ModuleCommandA7(const uint8_t* b1, const uint8_t* b2) {
    return wrapper_->locked(kTovi2LockWaitMs, false, [&](CToviBaseProtocol* t) { return t->ModuleCommandA7(b1, b2); });
}

int CTovi::ModuleCommandAA(const uint8_t* key, const uint8_t* record15) {
    return wrapper_->locked(kTovi2LockWaitMs, false,
                            [&](CToviBaseProtocol* t) { return t->ModuleCommandAA(key, record15); });
}

int CTovi::ModuleCommandA8(const uint8_t* b1, const uint8_t* b2) {
    return wrapper_->locked(kTovi2LockWaitMs, false, [&](CToviBaseProtocol* t) { return t->ModuleCommandA8(b1, b2); });
}

int CTovi::ModuleCommandA9(const uint8_t* block) {
    return wrapper_->locked(kTovi2LockWaitMs, false, [&](CToviBaseProtocol* t) { return t->ModuleCommandA9(block); });
}

int CTovi::ReadMemory45(int address, int len, uint8_t* out) {
    return wrapper_->pieces(address, len, false, [&](CToviBaseProtocol* t, int a, int n, int off) {
        return t->ReadMemory45(a, n, out + off);
    });
}

int CTovi::WriteMemory44(int address, int len, const uint8_t* key, const uint8_t* data) {
    return wrapper_->pieces(address, len, false, [&](CToviBaseProtocol* t, int a, int n, int off) {
        return t->WriteMemory44(a, n, key, data + off);
    });
}

int CTovi::ReadFreeMemory(int address, int len, uint8_t* out) {
    return wrapper_->pieces(address, len, true, [&](CToviBaseProtocol* t, int a, int n, int off) {
        return t->ReadFreeMemory(a, n, out + off);
    });
}

int CTovi::WriteFreeMemory(int address, int len, const uint8_t* data) {
    return wrapper_->pieces(address, len, true, [&](CToviBaseProtocol* t, int a, int n, int off) {
        return t->WriteFreeMemory(a, n, data + off);
    });
}

int CTovi::ReadMemory(int address, int len, uint8_t* out) {
    if (len <= 0) return 0;
    std::array<uint8_t, 16> key;
    if (!accessKey(key)) return kT2NotReady;
    int rc = ReadMemoryWithKey(address, len, key.data(), out);
    OPENSSL_cleanse(key.data(), key.size());
    return rc;
}

int CTovi::ReadMemoryWithKey(int address, int len, const uint8_t* key, uint8_t* out) {
    if (!key) return ReadMemory(address, len, out);
    return wrapper_->pieces(address, len, true, [&](CToviBaseProtocol* t, int a, int n, int off) {
        return t->ReadMemory(a, n, out + off, key);
    });
}

int CTovi::WriteMemory(int address, int len, const uint8_t* data) {
    if (len <= 0) return 0;
    std::array<uint8_t, 16> key;
    if (!accessKey(key)) return kT2NotReady;
    int rc = WriteMemoryWithKey(address, len, key.data(), data);
    OPENSSL_cleanse(key.data(), key.size());
    return rc;
}

int CTovi::WriteMemoryWithKey(int address, int len, const uint8_t* key, const uint8_t* data) {
    if (!key) return WriteMemory(address, len, data);
    return wrapper_->copiedWrite(address, len, data, [&](CToviBaseProtocol* t, int a, int n, const uint8_t* d) {
        return t->WriteMemory(a, n, d, key);
    });
}

int CTovi::ReadMemoryNoKey(int address, int len, uint8_t* out) {
    return wrapper_->pieces(address, len, true, [&](CToviBaseProtocol* t, int a, int n, int off) {
        return t->ReadMemory(a, n, out + off, nullptr);
    });
}

int CTovi::WriteMemoryNoKey(int address, int len, const uint8_t* data) {
    return wrapper_->copiedWrite(address, len, data, [&](CToviBaseProtocol* t, int a, int n, const uint8_t* d) {
        return t->WriteMemory(a, n, d, nullptr);
    });
}

int CTovi::SetMasterPIN(const uint8_t* pin, uint8_t len) {
    if (len > 16) return kT2PinTooLong;
    return wrapper_->locked(kTovi2LockWaitMs, false, [&](CToviBaseProtocol* t) { return t->SetMasterPIN(len, pin); });
}

int CTovi::SetUserPIN(const uint8_t* pin, uint8_t len) {
    if (len > 16) return kT2PinTooLong;
    return wrapper_->locked(kTovi2LockWaitMs, false, [&](CToviBaseProtocol* t) { return t->SetUserPIN(len, pin); });
}

int CTovi::VerifyUserPIN(const uint8_t* pin, uint8_t len) {
    if (len > 16) return kT2PinTooLong;
    return wrapper_->locked(kTovi2LockWaitMs, false,
                            [&](CToviBaseProtocol* t) { return t->VerifyUserPIN(len, pin); });
}

int CTovi::VerifyMasterPIN(const uint8_t* pin, uint8_t len) {
    if (len > 16) return kT2PinTooLong;
    return wrapper_->locked(kTovi2LockWaitMs, false,
                            [&](CToviBaseProtocol* t) { return t->VerifyMasterPIN(len, pin); });
}

int CTovi::SetKV(uint8_t slot, const uint8_t* value) {
    return wrapper_->locked(kTovi2LockWaitMs, true,
                            [&](CToviBaseProtocol* t) { return t->SetKV(kT2CmdSetKv, slot, value); });
}

int CTovi::EncryptBlock(uint8_t slot, const uint8_t* in, uint8_t* out) {
    return wrapper_->blockOp(in, out,
                             [&](CToviBaseProtocol* t, uint8_t* b) { return t->EncryptBlock(kT2CmdEncrypt, slot, b); });
}

int CTovi::DecryptBlock(uint8_t slot, const uint8_t* in, uint8_t* out) {
    return wrapper_->blockOp(in, out, [&](CToviBaseProtocol* t, uint8_t* b) { return t->DecryptBlock(slot, b); });
}

int CTovi::SetKV16(uint8_t slot, const uint8_t* key) {
    return wrapper_->locked(kTovi2LockWaitMs, true, [&](CToviBaseProtocol* t) { return t->SetKV16(slot, key); });
}

int CTovi::EncryptBlock16(uint8_t slot, const uint8_t* in, uint8_t* out) {
    return wrapper_->locked(kTovi2LockWaitMs, true,
                            [&](CToviBaseProtocol* t) { return t->EncryptBlock16(slot, in, out); });
}

int CTovi::EncryptBlockEx(const uint8_t* key, const uint8_t* in, uint8_t* out) {
    return wrapper_->blockOp(in, out, [&](CToviBaseProtocol* t, uint8_t* b) { return t->EncryptBlockEx(key, b); });
}

int CTovi::DecryptBlockEx(const uint8_t* key, const uint8_t* in, uint8_t* out) {
    return wrapper_->blockOp(in, out, [&](CToviBaseProtocol* t, uint8_t* b) { return t->DecryptBlockEx(key, b); });
}

int CTovi::CheckModulePresence() {
    return wrapper_->locked(kTovi2LockWaitMs, false, [&](CToviBaseProtocol* t) { return t->CheckModulePresence(); });
}

int CTovi::GetModuleCount() { return wrapper_->current()->GetModuleCount(); }

int CTovi::GetModuleSerial(uint8_t* out6) {
    return wrapper_->locked(kTovi2LockWaitMs, true, [&](CToviBaseProtocol* t) { return t->GetModuleSerial(out6); });
}

int CTovi::GetMemoryInfo(int* a, int* b, int* c) {
    return wrapper_->locked(kTovi2LockWaitMs, false, [&](CToviBaseProtocol* t) { return t->GetMemoryInfo(a, b, c); });
}

int CTovi::GetModuleInfo(uint8_t* version, uint8_t* i1, uint8_t* i2, uint8_t* i3, uint8_t* i4) {
    return wrapper_->locked(kTovi2LockWaitMs, false, [&](CToviBaseProtocol* t) {
        int rc = t->GetModuleVersion(version);
        if (rc == 0) rc = t->GetModuleInfo(i1, i2, i3, i4);
        return rc;
    });
}

int CTovi::GetKeySlotCounts(int* kv16Slots, int* kvSlots) {
    return wrapper_->locked(kTovi2LockWaitMs, false,
                            [&](CToviBaseProtocol* t) { return t->GetKeySlotCounts(kv16Slots, kvSlots); });
}

int CTovi::SetModuleState(uint8_t value) {
    return wrapper_->locked(kTovi2LockWaitMs, false, [&](CToviBaseProtocol* t) { return t->SetModuleState(value); });
}

int CTovi::GetModuleState(uint8_t* out) {
    return wrapper_->locked(kTovi2LockWaitMs, false, [&](CToviBaseProtocol* t) { return t->GetModuleState(out); });
}

void CTovi::GetErrorText(int code, char* text, size_t capacity) {
    if (!text || capacity == 0) return;
    for (const ErrorText& e : kErrorTexts) {
        if (e.code != code) continue;
        const size_t n = std::min(std::strlen(e.text), capacity - 1);
        std::memcpy(text, e.text, n);
        text[n] = '\0';
        return;
    }
}

int CTovi::AesEncryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) {
    wrapper_->current()->AesEncryptBlock(key, in, out);
    return 0;
}

int CTovi::AesDecryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) {
    wrapper_->current()->AesDecryptBlock(key, in, out);
    return 0;
}

int CTovi::GetLibraryVersion() { return kTovi2LibraryVersion; }

int CTovi::SetModuleName(const char* name) {
    return wrapper_->locked(kTovi2LockWaitMs, false, [&](CToviBaseProtocol* t) { return t->SetModuleName(name); });
}

int CTovi::GetModuleName(char* out32) {
    return wrapper_->locked(kTovi2LockWaitMs, false, [&](CToviBaseProtocol* t) { return t->GetModuleName(out32); });
}

int CTovi::VerifySavedPIN(const uint8_t* key) {
    return wrapper_->locked(kTovi2LockWaitMs, false, [&](CToviBaseProtocol* t) { return t->VerifySavedPIN(key); });
}

int CTovi::SavePIN(const uint8_t* pin, int len, const uint8_t* key) {
    return wrapper_->locked(kTovi2LockWaitMs, false, [&](CToviBaseProtocol* t) { return t->SavePIN(pin, len, key); });
}

int CTovi::ClearSavedPIN() {
    return wrapper_->locked(kTovi2LockWaitMs, false, [&](CToviBaseProtocol* t) { return t->ClearSavedPIN(); });
}

int CTovi::HasSavedPIN() {
    return wrapper_->locked(kTovi2LockWaitMs, false, [&](CToviBaseProtocol* t) { return t->HasSavedPIN(); });
}

}  // namespace corvan::token
