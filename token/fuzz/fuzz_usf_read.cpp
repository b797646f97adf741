// Opens arbitrary bytes as a User Security File and reads what a session
// reads from it: the header checks, the name, the key values and the areas.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testsupport/sandbox.h"
#include "token/usf/login_type_usf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // In the run's sandbox, which goes with the process.
    static const std::string path = (corvan::testing::sandboxRoot() / "fuzz.usf").string();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    for (int mode : {0, corvan::token::LoginTypeUSF::kOpenUnchecked}) {
        corvan::token::LoginTypeUSF usf;
        usf.SetFileName(path.c_str());
        if (usf.OpenDevice(mode) != 0) continue;
        char name[17] = {};
        usf.GetModuleName(name);
        uint8_t buffer[4096];
        for (int slot = 0; slot < 6; ++slot) usf.GetKV(slot, buffer);
        const uint8_t pin[] = "1234";
        usf.VerifyUserPIN(pin, 4);
        usf.ReadMemory(1, 64, buffer);
        usf.CloseDevice();
    }
    return 0;
}
