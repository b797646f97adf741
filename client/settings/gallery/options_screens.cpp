#include "client/settings/gallery/options_screens.h"

#include <QDir>
#include <QLineEdit>
#include <QTabWidget>
#include <memory>

#include "client/core/session/auth_configurs.h"
#include "client/settings/options/access_control.h"
#include "client/settings/options/options_dialog.h"
#include "common/service_key.h"
#include "platform/registry.h"

namespace corvan::client::settings::gallery {

namespace {

using platform::RegistryRoot;

constexpr const char* kOptions = "Software\\Telmoris Co.\\Corvan\\ClientOptions";
constexpr const char* kScripts = "Software\\Telmoris Co.\\Corvan\\ClientOptions\\Scripts";

// The options dialog opened over a registry of sample values, on one tab.
// The sample registry stands in only while the dialog reads; an empty one
// follows, so later entries see what they would have seen.
QWidget* options(int tab, bool usf) {
    auto registry = std::make_shared<platform::MemoryRegistry>();
    const auto U = RegistryRoot::CurrentUser;
    registry->setString(U, kOptions, "AuthType", usf ? "4" : "0");
    registry->setString(U, kOptions, "FilePath", "/home/alice/keys/alice.usf");
    registry->setDword(U, kOptions, "ReconnectType", 1);
    registry->setDword(U, kOptions, "LoginToWindows", 1);
    registry->setDword(U, kOptions, "LogEnable", 1);
    registry->setDword(U, kOptions, "clientLog", 1);
    registry->setDword(U, kOptions, "logSize", 10);
    registry->setString(U, kOptions, "logPath", "/home/alice/GClientLog.txt");
    registry->setDword(U, kScripts, "Allow_connectscript", 1);
    registry->setString(U, kScripts, "Connectscript", "/home/alice/bin/on-connect.sh");
    registry->setString(U, kScripts, "Disconnectscript", "/home/alice/bin/on-disconnect.sh");
    registry->setDword(RegistryRoot::LocalMachine, common::kServiceKey, common::kTcpMssValue, 1360);
    platform::installProcessRegistry(registry);

    GDlgOptions::Ports ports;
    ports.programPath = [] { return QString(); };
    ports.autostartFolder = [] { return std::filesystem::path(); };
    ports.homeFolder = QStringLiteral("/home/alice");
    auto* dialog = new GDlgOptions(nullptr, std::move(ports));
    dialog->setModal(false);
    dialog->readOptions();
    dialog->tabs()->setCurrentIndex(tab);
    platform::installProcessRegistry(std::make_shared<platform::MemoryRegistry>());
    return dialog;
}

std::vector<AccessRule> sampleRules() {
    return {{QStringLiteral("10.1.0.0/255.255.0.0"), 6, QStringLiteral("443")},
            {QStringLiteral("10.10.0.0/255.255.0.0"), 17, QStringLiteral("1024-2048")},
            {QStringLiteral("10.1.20.5/255.255.255.255"), 50, QStringLiteral("0")},
            {QStringLiteral("192.168.10.1/255.255.255.255"), 1, QStringLiteral("0")},
            {QStringLiteral("172.16.0.0/255.240.0.0"), 47, QStringLiteral("0")},
            {QStringLiteral("172.16.4.0/255.255.255.0"), 47, QStringLiteral("1723")}};
}

QWidget* accessRights(const QString& filter) {
    auto* view = new AccessControl(nullptr, [] { return sampleRules(); });
    if (filter.isEmpty()) {
        view->accessControlDialogShow();
    } else {
        view->filterEdit()->setText(filter);
        view->clickedFilterButton();
    }
    return view;
}

}  // namespace

std::vector<ui::gallery::Entry> optionsEntries() {
    return {
        {QStringLiteral("options-authentication"), [] { return options(0, false); }},
        {QStringLiteral("options-authentication-usf"), [] { return options(0, true); }},
        {QStringLiteral("options-miscellaneous"), [] { return options(1, false); }},
        {QStringLiteral("options-log"), [] { return options(2, false); }},
        {QStringLiteral("options-appearance"), [] { return options(3, false); }},
        {QStringLiteral("access-rights"), [] { return accessRights(QString()); }},
        {QStringLiteral("access-rights-filtered"), [] { return accessRights(QStringLiteral("10.1")); }},
    };
}

}  // namespace corvan::client::settings::gallery
