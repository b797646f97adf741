#include "client/settings/gallery/network_screens.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QTabWidget>
#include <QTreeWidget>
#include <memory>

#include "client/settings/network/edit_server_dialog.h"
#include "client/settings/network/edit_zone_dialog.h"
#include "client/settings/network/network_settings_dialog.h"
#include "client/settings/tests/network_module.h"
#include "client/ui/widgets/line_edit_eye.h"

namespace corvan::client::settings::gallery {

namespace {

using testutil::NetworkModule;
using testutil::storedServer;

// Three zones (the second active, in random order) with five servers, one
// of them disabled, kept for the life of the gallery.
NetworkModule* threeZones() {
    static NetworkModule module = [] {
        NetworkModule m(token::kKindTovi2);
        m.setZone(1, "Head office", 300, 0x00);
        m.setZone(2, "Branch Lisbon", 410, 0x81);
        m.setZone(4, "Lab", 101, 0x00);
        m.setServer(0, storedServer(1, 0x0100000Au, 0));
        m.setServer(1, storedServer(1, 0x0200000Au, 4500, true));
        m.setServer(2, storedServer(2, 0x0101A8C0u, 0));
        m.setServer(3, storedServer('2', 0x0201A8C0u, 0));
        m.setServer(4, storedServer(4, 0x0A0A10ACu, 32000));
        common::EngineConfig config;
        config.setPort(4500);
        m.put(NetworkModule::Space::Free, token::kMemEngineConfig, config.data(), config.size());
        m.moduleName = "Office-T2";
        return m;
    }();
    return &module;
}

GClientDlgSetting* opened(NetworkModule* module) {
    auto* dialog = new GClientDlgSetting(nullptr);
    dialog->showIt(module);
    dialog->hide();
    dialog->setModal(false);
    return dialog;
}

QWidget* settingsOn(int tab) {
    GClientDlgSetting* dialog = opened(threeZones());
    dialog->tabs()->setCurrentIndex(tab);
    dialog->tree()->setCurrentItem(dialog->tree()->topLevelItem(0)->child(1));
    return dialog;
}

// The context menu of a disabled server; the dialog goes with the menu.
QWidget* contextMenu() {
    GClientDlgSetting* dialog = opened(threeZones());
    dialog->tree()->setCurrentItem(dialog->tree()->topLevelItem(0)->child(1));
    QMenu* menu = dialog->makeContextMenu().release();
    dialog->setParent(menu, dialog->windowFlags());
    return menu;
}

QWidget* usfView() {
    static NetworkModule module = [] {
        NetworkModule m(token::kKindUSF);
        return m;
    }();
    // A User Security File keeps one zone; the in-memory module answers the
    // file's read places.
    static bool laidOut = false;
    if (!laidOut) {
        std::array<std::uint8_t, ZoneEntry::kSize> zone{};
        ZoneEntryWriter z(zone.data());
        z.setNumber(1);
        z.setName("Home");
        z.setUserId(250);
        z.setFlags(0x01);
        module.put(NetworkModule::Space::User, token::kMemServerTable, zone.data(), ZoneEntry::kSize);
        std::vector<std::uint8_t> servers(token::kServerTableSize, 0);
        const ServerEntry s = storedServer(1, 0x0500A8C0u, 0);
        std::memcpy(servers.data(), s.bytes.data(), ServerEntry::kSize);
        module.put(NetworkModule::Space::User, token::kMemUsfServerTableRead, servers.data(), servers.size());
        module.moduleName = "HomeUSF";
        laidOut = true;
    }
    GClientDlgSetting* dialog = opened(&module);
    dialog->tree()->setCurrentItem(dialog->tree()->topLevelItem(0));
    return dialog;
}

QWidget* zoneDialog() {
    static ZoneItem record = [] {
        ZoneItem z;
        z.zoneNumber = 2;
        z.userId = 410;
        z.randomOrder = 1;
        std::memcpy(z.name.data(), "Branch Lisbon", 13);
        z.inUse = 1;
        return z;
    }();
    auto* dialog = new GDlgEditZone(nullptr);
    dialog->setZoneInfo(&record, 1, false);
    dialog->editZone();
    dialog->hide();
    dialog->setModal(false);
    dialog->changeKeyBox()->setChecked(true);
    dialog->keyField()->setText(QStringLiteral("00112233445566778899aabbccddeeff"));
    return dialog;
}

QWidget* serverDialog() {
    auto* dialog = new GDlgEditServerAddress(nullptr);
    dialog->addServer({QStringLiteral("10.0.0.1")});
    dialog->hide();
    dialog->setModal(false);
    return dialog;
}

}  // namespace

std::vector<ui::gallery::Entry> networkEntries() {
    return {
        {QStringLiteral("network-settings-servers"), [] { return settingsOn(0); }},
        {QStringLiteral("network-settings-security"), [] { return settingsOn(1); }},
        {QStringLiteral("network-settings-menu"), contextMenu},
        {QStringLiteral("network-settings-usf"), usfView},
        {QStringLiteral("network-zone-edit"), zoneDialog},
        {QStringLiteral("network-server-new"), serverDialog},
    };
}

}  // namespace corvan::client::settings::gallery
