#include "client/settings/module_converter.h"

#include <array>
#include <cstring>

#include "client/settings/module_conversion.h"
#include "client/settings/network_records.h"
#include "token/login_type_constants.h"
#include "token/network_places.h"
#include "token/tovi3/tovi3_lib.h"

namespace corvan::client::settings {

namespace {

constexpr std::uint8_t kNoTokenRemembered = 'd';
std::atomic<std::uint8_t> g_rememberedTovi3{kNoTokenRemembered};

constexpr const char* kNotFound = "Module not found. Please connect module and try again.";

}  // namespace

const char* const ModuleConverter::kNoAccessCodeText =
    "No module access code is configured ([client] module_access_code).";

std::optional<ConvertJob> convertJobOf(const std::string& text) {
    if (text == "3TO4") return ConvertJob::ThreeToFour;
    if (text == "4TO3") return ConvertJob::FourToThree;
    return std::nullopt;
}

std::uint8_t rememberedTovi3Token() {
    return g_rememberedTovi3.load();
}

ModuleConverter::ModuleConverter(LoginFactory factory, LogSink log, platform::SecureBytes accessCode)
    : factory_(std::move(factory)), log_(std::move(log)), accessCode_(std::move(accessCode)) {}

ModuleConverter::~ModuleConverter() {
    release();
}

void ModuleConverter::release() {
    login_.reset();
}

void ModuleConverter::run(ConvertJob job, const platform::SecretString& pin, const std::atomic<bool>& stop) {
    openModules();
    if (job == ConvertJob::ThreeToFour)
        convert3To4(pin, stop);
    else
        convert4To3(pin, stop);
    release();
}

void ModuleConverter::openModules() {
    release();
    login_ = factory_(token::kKindTovi2);
    if (login_ && login_->GetModuleCount() > 0) {
        login_->SetNotifyCallback(&ModuleConverter::tovi2Notify, this);
        return;
    }
    login_ = factory_(token::kKindTovi3);
    if (login_ && login_->GetModuleCount() > 0) {
        login_->SetAttachCallback(&ModuleConverter::tovi3Attach, this);
        login_->SetDetachCallback(&ModuleConverter::tovi3Detach, this);
    }
}

void ModuleConverter::tovi2Notify(int attached, void* context) {
    if (attached == 0) static_cast<ModuleConverter*>(context)->log_("Module was detached.", LogColour::Blue);
}

void ModuleConverter::tovi3Attach(token::Tovi3CallbackRecord* record) {
    auto* self = reinterpret_cast<ModuleConverter*>(record->userContext);
    std::uint8_t none = kNoTokenRemembered;
    g_rememberedTovi3.compare_exchange_strong(none, static_cast<std::uint8_t>(record->slotIndex));
    self->log_("Module was attached.", LogColour::Blue);
}

void ModuleConverter::tovi3Detach(token::Tovi3CallbackRecord* record) {
    auto* self = reinterpret_cast<ModuleConverter*>(record->userContext);
    std::uint8_t token = static_cast<std::uint8_t>(record->slotIndex);
    if (g_rememberedTovi3.compare_exchange_strong(token, kNoTokenRemembered))
        self->log_("Module was detached.", LogColour::Blue);
}

bool ModuleConverter::verifyPin(const platform::SecretString& pin) {
    const auto bytes = reinterpret_cast<const std::uint8_t*>(pin.view().data());
    if (login_->VerifyUserPIN(bytes, static_cast<int>(pin.view().size())) != 0) {
        log_("The entered PIN is incorrect.", LogColour::Red);
        log_("Repeated failure may lock the token.", LogColour::Red);
        return false;
    }
    log_("User login OK.", LogColour::Blue);
    return true;
}

const std::uint8_t* ModuleConverter::accessKey() {
    if (accessCode_.empty()) {
        log_(kNoAccessCodeText, LogColour::Red);
        return nullptr;
    }
    return accessCode_.data();
}

void ModuleConverter::convert3To4(const platform::SecretString& pin, const std::atomic<bool>& stop) {
    using token::NetworkRecord;
    log_("----------Converting module 3-->4 start----------", LogColour::Blue);
    const int count = login_ ? login_->GetModuleCount() : 0;
    if (count <= 0) {
        log_(kNotFound, LogColour::Red);
        return;
    }
    token::LoginType& module = *login_;
    for (int i = 0; i < count; ++i) {
        if (module.OpenDevice(i) != 0) {
            log_("Open device failed.", LogColour::Red);
            return;
        }
        log_("Open device OK.", LogColour::Blue);
        // Every failure from here on closes the token and ends the run.
        const auto fail = [&](const std::string& text) {
            log_(text, LogColour::Red);
            module.CloseDevice();
        };
        if (!verifyPin(pin)) {
            module.CloseDevice();
            return;
        }
        const std::uint8_t* key = accessKey();
        if (key == nullptr) {
            module.CloseDevice();
            return;
        }
        ModuleVersionMark mark;
        if (token::readNetworkRecord(module, NetworkRecord::VersionMark, mark.bytes.data(), key) != 0) {
            fail("Get Module Version Error.");
            return;
        }
        if (mark.isVersion4()) {
            fail("The module is  Corvan client version 4.");
            return;
        }
        ServerTableV3Bytes v3 = emptyServerTableV3();
        if (token::readNetworkRecord(module, NetworkRecord::ServerTableV3, v3.data()) != 0) {
            fail("Read user memory failed.");
            return;
        }
        log_("Read user memory OK.", LogColour::Blue);
        const auto v4 = settings::convert3To4(v3);
        if (!v4) {
            fail("The module is not suitable to be converted to Corvan Client v4.");
            return;
        }
        if (token::writeNetworkRecord(module, NetworkRecord::ZoneTable, v4->zones.data()) != 0) {
            fail("Write zone info failed.");
            return;
        }
        log_("Write zone info OK.", LogColour::Blue);
        if (token::writeNetworkRecord(module, NetworkRecord::ServerTable, v4->servers.data()) != 0) {
            fail("Write server info failed.");
            return;
        }
        log_("Write server info OK.", LogColour::Blue);
        EngineConfigV3 oldConfig;
        if (token::readNetworkRecord(module, NetworkRecord::EngineConfigV3, oldConfig.data()) != 0) {
            fail("Read module setting failed ");
            return;
        }
        const common::EngineConfig config = engineConfigFromV3(oldConfig);
        if (token::writeNetworkRecord(module, NetworkRecord::EngineConfig, config.data()) != 0) {
            fail("Write module setting failed ");
            return;
        }
        const ModuleVersionMark g4 = ModuleVersionMark::version4();
        if (token::writeNetworkRecord(module, NetworkRecord::VersionMark, g4.bytes.data(), key) != 0) {
            fail("Set Module Version Error.");
            return;
        }
        const ModuleLockByte unlocked;
        if (const int rc = token::writeNetworkRecord(module, NetworkRecord::SettingsLock, &unlocked.value);
            rc != 0)
            log_("Remove lock module failed.[" + std::to_string(rc) + "]", LogColour::Red);
        log_("Module was converted successfully.", LogColour::Green);
        module.CloseDevice();
        if (stop.load()) return;
    }
}

void ModuleConverter::convert4To3(const platform::SecretString& pin, const std::atomic<bool>& stop) {
    using token::NetworkRecord;
    log_("----------Converting module 4-->3 start----------", LogColour::Blue);
    const int count = login_ ? login_->GetModuleCount() : 0;
    if (count <= 0) {
        log_(kNotFound, LogColour::Red);
        return;
    }
    // The token stays open until the run ends and the login object goes.
    token::LoginType& module = *login_;
    for (int i = 0; i < count; ++i) {
        if (module.OpenDevice(i) != 0) {
            log_("Open device failed.", LogColour::Red);
            return;
        }
        log_("Open device OK.", LogColour::Blue);
        if (module.GetType() == token::kKindTovi3) {
            log_("Convert Corvan module version 4 to 3 is not supported.", LogColour::Red);
            module.CloseDevice();
            return;
        }
        if (!verifyPin(pin)) return;
        const std::uint8_t* key = accessKey();
        if (key == nullptr) return;
        ModuleVersionMark mark;
        if (token::readNetworkRecord(module, NetworkRecord::VersionMark, mark.bytes.data(), key) != 0) {
            log_("Get Module Version Error.", LogColour::Red);
            return;
        }
        if (!mark.isVersion4()) {
            log_("The Module is not Corvan Client version 4.", LogColour::Red);
            return;
        }
        // Both tables are read before the mark changes, so a failed read
        // leaves a version-4 module that still says so.
        ZoneTableBytes zones{};
        ServerTableBytes servers{};
        if (token::readNetworkRecord(module, NetworkRecord::ZoneTable, zones.data()) != 0) {
            log_("Read zone info failed.", LogColour::Red);
            return;
        }
        log_("Read zone info OK.", LogColour::Blue);
        if (token::readNetworkRecord(module, NetworkRecord::ServerTable, servers.data()) != 0) {
            log_("Read server info failed.", LogColour::Red);
            return;
        }
        log_("Read server info OK.", LogColour::Blue);
        const ModuleVersionMark cleared = ModuleVersionMark::cleared();
        if (token::writeNetworkRecord(module, NetworkRecord::VersionMark, cleared.bytes.data(), key) != 0) {
            log_("Set Module Version Error.", LogColour::Red);
            return;
        }
        const ServerTableV3Bytes v3 = settings::convert4To3(zones, servers);
        if (token::writeNetworkRecord(module, NetworkRecord::ServerTableV3, v3.data()) != 0) {
            log_("Write user memory failed.", LogColour::Red);
            return;
        }
        log_("Write user memory OK.", LogColour::Blue);
        log_("Module was converted successfully.", LogColour::Green);
        if (stop.load()) return;
    }
}

}  // namespace corvan::client::settings
