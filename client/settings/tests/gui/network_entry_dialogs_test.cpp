// The zone and server dialogs driven as the network settings dialog drives
// them: their proposals, the user-ID rules, the key and name as stored in
// the zone record, and each refusal with its box.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

#include "client/settings/network/edit_server_dialog.h"
#include "client/settings/network/edit_zone_dialog.h"
#include "client/ui/testbench/testbench.h"
#include "client/ui/widgets/line_edit_eye.h"

namespace corvan::client::settings {
namespace {

using ui::testbench::ScriptedNotifier;

void pressOk(QDialogButtonBox* buttons) {
    QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
}

// Showing a dialog on the offscreen platform warns that it cannot pass
// size hints on; nothing else may warn.
class ShownDialogs : public ::testing::Test {
    ui::testbench::ExpectQtWarnings sizeHints_{QStringLiteral("propagateSizeHints")};
};
using ZoneDialog = ShownDialogs;
using ServerDialog = ShownDialogs;

ZoneItem storedZone(std::int32_t userId) {
    ZoneItem z;
    z.zoneNumber = 4;
    z.userId = userId;
    std::memcpy(z.name.data(), "Office", 6);
    z.inUse = 1;
    return z;
}

TEST_F(ZoneDialog, NewZoneProposal) {
    ScriptedNotifier notes;
    GDlgEditZone dialog;
    ZoneItem slot;
    slot.userId = 0;  // a slot that never held a zone
    dialog.setZoneInfo(&slot, 2, false);
    dialog.addZone();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Zone Info"));
    EXPECT_EQ(dialog.nameField()->text(), QStringLiteral("Corvan Zone 3"));
    EXPECT_EQ(dialog.zoneNumberLabel()->text(), QStringLiteral("Zone Number: 3"));
    EXPECT_EQ(dialog.userIdField()->text(), QStringLiteral("101"));
    EXPECT_FALSE(dialog.userIdField()->isEnabled());
    EXPECT_TRUE(dialog.randomlyChoice()->isChecked());
    EXPECT_FALSE(dialog.keyField()->isEnabled());
    EXPECT_EQ(dialog.keyField()->echoMode(), QLineEdit::Password);

    QSignalSpy accepted(&dialog, QOverload<int, const QString&>::of(&GDlgEditZone::accepted));
    pressOk(dialog.buttons());
    EXPECT_TRUE(notes.messages().isEmpty());
    ASSERT_EQ(accepted.count(), 1);
    EXPECT_EQ(accepted[0][0].toInt(), 2);
    EXPECT_EQ(accepted[0][1].toString(), QStringLiteral("INSERT"));
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(slot.userId, 101);
    EXPECT_EQ(slot.zoneNumber, 3);
    EXPECT_EQ(slot.nameText(), "Corvan Zone 3");
    EXPECT_EQ(slot.randomOrder, 1);
    EXPECT_EQ(slot.inUse, 1);
    EXPECT_EQ(slot.keyChanged, 0);
}

TEST_F(ZoneDialog, UserIdRules) {
    struct Case {
        const char* what;
        std::int32_t stored;
        const char* typed;  // nullptr: left as shown
        bool enabled;
        bool accepted;
        std::int32_t saved;
    };
    const Case cases[] = {
        {"empty field", 300, "", true, false, 0},
        {"stored 100 is shown enabled and refused", 100, nullptr, true, false, 0},
        {"raised to 101", 100, "101", true, true, 101},
        {"past the signed range counts as 0", 300, "2147483648", true, false, 0},
        {"largest signed value", 300, "2147483647", true, true, 2147483647},
        {"stored 1 stays in a disabled field", 1, nullptr, false, true, 1},
        {"stored 50 in an enabled field is refused", 50, nullptr, true, false, 0},
    };
    for (const Case& c : cases) {
        ScriptedNotifier notes;
        GDlgEditZone dialog;
        ZoneItem zone = storedZone(c.stored);
        dialog.setZoneInfo(&zone, 3, false);
        dialog.editZone();
        EXPECT_EQ(dialog.mode(), QStringLiteral("EDIT")) << c.what;
        EXPECT_EQ(dialog.userIdField()->isEnabled(), c.enabled) << c.what;
        if (c.typed) dialog.userIdField()->setText(QString::fromLatin1(c.typed));
        QSignalSpy accepted(&dialog, QOverload<int, const QString&>::of(&GDlgEditZone::accepted));
        pressOk(dialog.buttons());
        EXPECT_EQ(accepted.count(), c.accepted ? 1 : 0) << c.what;
        if (c.accepted) {
            EXPECT_EQ(zone.userId, c.saved) << c.what;
            EXPECT_TRUE(notes.messages().isEmpty()) << c.what;
        } else {
            EXPECT_EQ(zone.userId, c.stored) << c.what << ": the record is untouched";
            ASSERT_EQ(notes.messages().size(), 1) << c.what;
            EXPECT_EQ(notes.messages()[0].message.kind, ui::MessageKind::Critical);
            EXPECT_EQ(notes.messages()[0].message.title, QStringLiteral("Error"));
            EXPECT_EQ(notes.messages()[0].message.text, QStringLiteral("Bad user ID"));
            EXPECT_TRUE(dialog.isVisible()) << c.what;
        }
    }
}

TEST_F(ZoneDialog, KeyIsPaddedHexAndWipedFromTheField) {
    ScriptedNotifier notes;
    GDlgEditZone dialog;
    ZoneItem zone = storedZone(300);
    zone.key.fill(0x77);
    dialog.setZoneInfo(&zone, 3, false);
    dialog.editZone();

    // Asked for but empty.
    dialog.changeKeyBox()->setChecked(true);
    EXPECT_TRUE(dialog.keyField()->isEnabled());
    pressOk(dialog.buttons());
    ASSERT_EQ(notes.messages().size(), 1);
    EXPECT_EQ(notes.messages()[0].message.text, QStringLiteral("Please enter authentication key"));
    EXPECT_EQ(zone.key[0], 0x77);

    // Upper case is not a key digit.
    QTest::keyClicks(dialog.keyField(), QStringLiteral("abCc"));
    EXPECT_EQ(dialog.keyField()->text(), QStringLiteral("abc"));
    pressOk(dialog.buttons());
    std::array<std::uint8_t, 32> expected{};
    expected[0] = 0xAB;
    expected[1] = 0xC0;
    EXPECT_EQ(zone.key, expected);
    EXPECT_EQ(zone.keyChanged, 1);
    EXPECT_TRUE(dialog.keyField()->text().isEmpty());

    // Without the box the key stays and is not marked changed.
    dialog.setZoneInfo(&zone, 3, false);
    dialog.editZone();
    EXPECT_FALSE(dialog.changeKeyBox()->isChecked());
    pressOk(dialog.buttons());
    EXPECT_EQ(zone.key, expected);
    EXPECT_EQ(zone.keyChanged, 0);
}

TEST_F(ZoneDialog, NameIsCutAtACharacterBoundary) {
    const QString e = QString::fromUtf8("\xC3\xA9");  // two bytes in UTF-8
    std::string thirteen, aAndTwelve = "a";
    for (int i = 0; i < 13; ++i) thirteen += "\xC3\xA9";
    for (int i = 0; i < 12; ++i) aAndTwelve += "\xC3\xA9";
    const std::pair<QString, std::string> cases[] = {
        {e.repeated(26), thirteen},
        {QStringLiteral("a") + e.repeated(25), aAndTwelve},
        {QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
    };
    for (const auto& [typed, stored] : cases) {
        ScriptedNotifier notes;
        GDlgEditZone dialog;
        ZoneItem zone = storedZone(300);
        dialog.setZoneInfo(&zone, 3, false);
        dialog.editZone();
        dialog.nameField()->setText(typed);
        EXPECT_EQ(dialog.nameField()->text(), typed) << "26 characters fit the field";
        pressOk(dialog.buttons());
        EXPECT_EQ(std::string(zone.name.data(), strnlen(zone.name.data(), zone.name.size())), stored);
    }
}

TEST_F(ZoneDialog, UsfZoneKeepsNameUserIdAndKey) {
    ScriptedNotifier notes;
    GDlgEditZone dialog;
    ZoneItem zone = storedZone(250);
    dialog.setZoneInfo(&zone, 0, true);
    dialog.editZone();
    EXPECT_FALSE(dialog.changeKeyBox()->isEnabled());
    EXPECT_TRUE(dialog.nameField()->isReadOnly());
    EXPECT_TRUE(dialog.userIdField()->isReadOnly());
    dialog.ascendingChoice()->setChecked(true);
    pressOk(dialog.buttons());
    EXPECT_EQ(zone.userId, 250);
    EXPECT_EQ(zone.randomOrder, 0);
    EXPECT_EQ(zone.keyChanged, 0);
}

TEST_F(ServerDialog, NewServerProposal) {
    ScriptedNotifier notes;
    GDlgEditServerAddress dialog;
    dialog.addServer({QStringLiteral("10.0.0.1")});
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Server Info"));
    EXPECT_EQ(dialog.addressField()->text(), QStringLiteral("192.168.0.240"));
    EXPECT_EQ(dialog.enginePortField()->text(), QStringLiteral("0"));
    EXPECT_EQ(dialog.serverPortField()->text(), QStringLiteral("792"));
    EXPECT_FALSE(dialog.serverPortField()->isVisible());
    EXPECT_TRUE(dialog.enableBox()->isChecked());
    QSignalSpy accepted(&dialog, QOverload<const QString&>::of(&GDlgEditServerAddress::accepted));
    pressOk(dialog.buttons());
    ASSERT_EQ(accepted.count(), 1);
    EXPECT_EQ(accepted[0][0].toString(), QStringLiteral("INSERT"));
    EXPECT_EQ(GDlgEditServerAddress::Dw2Ip(0x0102A8C0u), QStringLiteral("192.168.2.1"));
}

TEST_F(ServerDialog, Refusals) {
    const QString wrongPort =
        QStringLiteral("GNSP port number is incorrect.\nPlease enter a valid port number.");
    const QString duplicate = QStringLiteral("The entered IP is duplicated.\nPlease enter another one.");
    struct Case {
        const char* what;
        bool edit;
        const char* address;
        const char* port;
        const char* title;  // nullptr: accepted
        QString text;
    };
    const Case cases[] = {
        {"engine port 0", false, "10.0.0.9", "0", nullptr, {}},
        {"engine port 32000", false, "10.0.0.9", "32000", nullptr, {}},
        {"engine port 32001", false, "10.0.0.9", "32001", "Error", wrongPort},
        {"engine port 65535", false, "10.0.0.9", "65535", "Error", wrongPort},
        {"engine port empty", false, "10.0.0.9", "", "error", QStringLiteral("GNSP port is wrong.")},
        {"engine port 65536", false, "10.0.0.9", "65536", "error", QStringLiteral("GNSP port is wrong.")},
        {"address with an octet past 255", false, "10.0.0.256", "0", "error",
         QStringLiteral("IP address is wrong.")},
        {"address of three octets", false, "10.0.0", "0", "error", QStringLiteral("IP address is wrong.")},
        {"address in use when adding", false, "10.0.0.2", "0", "Error", duplicate},
        {"edit keeping its own address", true, "10.0.0.1", "0", nullptr, {}},
        {"edit to another server's address", true, "10.0.0.2", "0", "Error", duplicate},
    };
    const QStringList inUse = {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")};
    for (const Case& c : cases) {
        ScriptedNotifier notes;
        GDlgEditServerAddress dialog;
        if (c.edit) {
            dialog.addressField()->setText(QStringLiteral("10.0.0.1"));
            dialog.editServer(inUse, QStringLiteral("10.0.0.1"));
        } else {
            dialog.addServer(inUse);
        }
        dialog.addressField()->setText(QString::fromLatin1(c.address));
        dialog.enginePortField()->setText(QString::fromLatin1(c.port));
        QSignalSpy accepted(&dialog, QOverload<const QString&>::of(&GDlgEditServerAddress::accepted));
        pressOk(dialog.buttons());
        if (!c.title) {
            EXPECT_EQ(accepted.count(), 1) << c.what;
            EXPECT_TRUE(notes.messages().isEmpty()) << c.what;
            EXPECT_FALSE(dialog.isVisible()) << c.what;
            continue;
        }
        EXPECT_EQ(accepted.count(), 0) << c.what;
        EXPECT_TRUE(dialog.isVisible()) << c.what;
        ASSERT_EQ(notes.messages().size(), 1) << c.what;
        EXPECT_EQ(notes.messages()[0].message.kind, ui::MessageKind::Critical) << c.what;
        EXPECT_EQ(notes.messages()[0].message.title, QString::fromLatin1(c.title)) << c.what;
        EXPECT_EQ(notes.messages()[0].message.text, c.text) << c.what;
    }
}

}  // namespace
}  // namespace corvan::client::settings
