// Feeds SPAD text (the HSPAD.txt/GSPAD.txt format) to the reader, with a
// database of two workers whose security-association contexts are real, then
// empties the database again.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "crypto/crlib.h"
#include "service/spad/builtin_policies.h"
#include "service/spad/spad.h"

namespace {

corvan::service::Spad& database() {
    static corvan::service::Spad* spad = [] {
        if (corvan::crypto::crlib_init() != corvan::crypto::CRLIB_OK) std::abort();
        corvan::service::SpadEnvironment env;
        env.workers = 2;
        env.port = 999;
        return new corvan::service::Spad(std::move(env));
    }();
    return *spad;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvan::service::Spad& spad = database();
    corvan::service::LoadSpadText(spad, std::string_view(reinterpret_cast<const char*>(data), size));
    spad.clear();
    return 0;
}
