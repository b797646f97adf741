#include "client/ui/gallery/login_screens.h"

#include <QCheckBox>
#include <QCommandLinkButton>
#include <QGroupBox>
#include <QListWidget>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/core/log/ser_logger.h"
#include "client/core/settings/registry_settings.h"
#include "client/ui/window/dlg_login.h"
#include "client/ui/window/gclient_base.h"
#include "client/ui/window/scripted_core.h"
#include "platform/registry.h"
#include "token/memory_map.h"
#include "policy/tests/memory_token_login.h"

namespace corvan::ui::gallery {

namespace {

// Tokens that answer from memory: their names and one zone table.
class GalleryTokens final : public policy::testutil::MemoryTokenLogin {
public:
    explicit GalleryTokens(std::vector<std::string> names) : names_(std::move(names)) {
        std::uint8_t table[token::kZoneTableSize] = {};
        const char* zones[2] = {"Head office", "Branch"};
        for (int i = 0; i < 2; ++i) {
            std::uint8_t* e = table + i * token::kZoneEntrySize;
            e[0] = static_cast<std::uint8_t>(i + 1);
            std::memcpy(e + 1, zones[i], std::strlen(zones[i]));
            e[27] = 7;
            e[31] = i == 0 ? 1 : 0;
        }
        WriteFreeMemory(token::kMemZoneTable, token::kZoneTableSize, table);
    }
    int GetModuleCount() override { return static_cast<int>(names_.size()); }
    int OpenDevice(int index) override {
        open_ = index;
        return 0;
    }
    int GetModuleName(char* out) override {
        std::strncpy(out, names_[static_cast<std::size_t>(open_)].c_str(), 31);
        return 0;
    }

private:
    std::vector<std::string> names_;
    int open_ = 0;
};

enum class State { Tokens, Usf, HostNames, HostToHost };

QWidget* loginDialog(State state) {
    client::log::setConsoleEcho(false);
    platform::installProcessRegistry(std::make_shared<platform::MemoryRegistry>());
    client::settings::RegistrySettings hosts;
    hosts.setGroup(client::settings::keys::kZoneHostName);
    if (state == State::HostNames) {
        hosts.writeValue({}, client::settings::keys::kHostNameEnable, std::int32_t{1});
        hosts.writeValue({}, "Zone1", std::string("vpn.example.org$backup.example.org$"));
    }
    client::settings::RegistrySettings options;
    options.writeValue(client::settings::keys::kClientOptions, client::settings::keys::kH2HLoginStatus,
                       state == State::HostToHost);
    auto* window = new GClientBase(ScriptedCore::factory());
    window->hide();
    GClientDlgLogin* dialog = window->loginDialog();
    if (state == State::Usf) {
        options.writeValue(client::settings::keys::kClientOptions, client::settings::keys::kModuleLess,
                           std::int32_t{1});
        options.writeValue(client::settings::keys::kClientOptions, client::settings::keys::kFilePath,
                           std::string("/home/alice/alice.usf"));
        dialog->moduleInit();
    } else {
        window->setLoginObject(std::make_shared<GalleryTokens>(std::vector<std::string>{"GRConfig-1", "Desk"}));
    }
    dialog->showIt();
    if (state == State::HostNames) {
        dialog->hostNameButton()->click();
        dialog->hostNameGroup()->setChecked(true);
    }
    QObject::connect(dialog, &QObject::destroyed, window, &QObject::deleteLater);
    dialog->setParent(nullptr, dialog->windowFlags());
    return dialog;
}

}  // namespace

std::vector<Entry> loginEntries() {
    return {
        {QStringLiteral("login-dialog-tokens"), [] { return loginDialog(State::Tokens); }},
        {QStringLiteral("login-dialog-usf"), [] { return loginDialog(State::Usf); }},
        {QStringLiteral("login-dialog-host-names"), [] { return loginDialog(State::HostNames); }},
        {QStringLiteral("login-dialog-host-to-host"), [] { return loginDialog(State::HostToHost); }},
    };
}

}  // namespace corvan::ui::gallery
