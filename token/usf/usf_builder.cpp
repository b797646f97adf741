#include "token/usf/usf_builder.h"

#include <unistd.h>

#include <cstdio>

#include "token/usf/login_type_usf.h"

namespace corvan::token {
namespace {

const std::uint8_t* bytesOf(std::string_view s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

bool buildUsf(const std::filesystem::path& path, std::string_view pin, const UsfContents& contents,
              std::string& error) {
    if (pin.empty() || pin.size() > 255) {
        error = "the PIN must have 1 to 255 characters";
        return false;
    }
    if (contents.moduleName.size() > 8) {
        error = "the module name has more than 8 characters";
        return false;
    }
    const std::filesystem::path temporary =
        path.parent_path() / (".new-" + std::to_string(::getpid()) + "-" + path.filename().string());
    const char* step = nullptr;
    {
        LoginTypeUSF usf;
        usf.SetFileName(temporary.c_str());
        std::array<std::uint8_t, 16> serial = contents.serial;
        const int pinLength = static_cast<int>(pin.size());
        if (usf.CreateFile() != 0) step = "create the file";
        else if (usf.OpenDevice(LoginTypeUSF::kOpenUnchecked) != 0) step = "open the new file";
        else if (usf.WriteSalt(contents.salt.data(), 64) != 0) step = "write the salt";
        else if (usf.VerifyUserPIN(bytesOf(pin), pinLength) != 0) step = "derive the file key";
        else if (usf.SetKV(2, contents.keyValue2.data()) != 0) step = "write key value 2";
        else if (usf.SetKV(3, contents.keyValue3.data()) != 0) step = "write key value 3";
        else if (usf.SetModuleSerial(serial.data()) != 0) step = "write the serial";
        else if (usf.WriteMemory(kMemZoneTable, kZoneEntrySize, contents.zoneRecord.data()) != 0)
            step = "write the zone record";
        else if (usf.WriteMemory(kMemServerTable, kServerTableSize, contents.serverTable.data()) != 0)
            step = "write the server table";
        else if (usf.WriteFreeMemory(kMemEngineConfig, kEngineConfigSize, contents.engineConfig.data()) != 0)
            step = "write the engine configuration";
        else if (usf.SetModuleName(contents.moduleName.c_str()) != 0) step = "write the module name";
        else if (usf.SetPINPolicy(contents.pinPolicy.data()) != 0) step = "write the PIN policy";
        else if (usf.WriteMemory(kMemForcePinChange, 1, &contents.forcePinChange) != 0)
            step = "write the forced-PIN-change flag";
        else if (usf.WriteHeader()) step = "write the header";
        usf.CloseDevice();
    }
    if (!step) {
        // The finished file must open as any reader opens it.
        LoginTypeUSF check;
        check.SetFileName(temporary.c_str());
        if (check.OpenDevice(0) != 0) step = "check the new file";
        check.CloseDevice();
    }
    std::error_code ec;
    if (!step) {
        std::filesystem::rename(temporary, path, ec);
        if (ec) step = "move the file into place";
    }
    if (step) {
        std::filesystem::remove(temporary, ec);
        error = std::string("cannot ") + step + " (" + path.string() + ")";
        return false;
    }
    return true;
}

}  // namespace corvan::token
