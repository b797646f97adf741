// The network settings dialog on an in-memory module, through a login object
// that can fail any call: what it shows, what "OK" writes (checked against
// images built by tools/gen_network_dialog_golden.py), each read and write
// failure with its box and the steps that still run, and the dialog's limits,
// questions and menu rules.
#include "client/settings/network/network_settings_dialog.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "client/settings/network/edit_server_dialog.h"
#include "client/settings/network/edit_zone_dialog.h"
#include "client/settings/tests/faulty_login.h"
#include "client/settings/tests/gui/network_scenario.h"
#include "client/settings/tests/network_module.h"
#include "client/ui/testbench/testbench.h"
#include "client/ui/widgets/gip_edit.h"
#include "client/ui/widgets/line_edit_eye.h"
#include "testsupport/private_instance.h"
#include "testsupport/vector_file.h"
#include "token/tovi3/tovi3_lib.h"

namespace corvan::client::settings {
namespace {

using testutil::FaultyLogin;
using testutil::NetworkModule;
using testutil::storedServer;
using Space = NetworkModule::Space;
using namespace testutil;

struct Opened {
    ui::testbench::ExpectQtWarnings sizeHints{QStringLiteral("propagateSizeHints")};
    ui::testbench::ScriptedNotifier notes;
    NetworkModule module;
    FaultyLogin login{module};
    GClientDlgSetting dialog;

    explicit Opened(int kind = token::kKindTovi2) : module(kind) { layOutBefore(module); }

    std::vector<QString> criticals() const {
        std::vector<QString> texts;
        for (const auto& m : notes.messages())
            if (m.message.kind == ui::MessageKind::Critical) texts.push_back(m.message.text);
        return texts;
    }
    bool called(const std::string& what) const {
        return std::find(login.calls.begin(), login.calls.end(), what) != login.calls.end();
    }
};

TEST(NetworkSettingsDialog, ShowsTheModule) {
    Opened o;
    GClientDlgSetting& d = o.dialog;
    d.showIt(&o.login);
    ASSERT_TRUE(d.isVisible());
    EXPECT_TRUE(o.notes.messages().isEmpty());
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Corvan Network Settings"));
    // Fixed, at least 600 x 500 (wider where the columns need it).
    EXPECT_EQ(d.minimumSize(), d.maximumSize());
    EXPECT_GE(d.width(), 600);
    EXPECT_EQ(d.height(), 500);
    EXPECT_TRUE(d.isModal());
    EXPECT_EQ(d.tabs()->tabText(0), QStringLiteral("Server Address"));
    EXPECT_EQ(d.tabs()->tabText(1), QStringLiteral("Security Parameters"));
    const QStringList headers = {QStringLiteral("Corvan Zone"), QStringLiteral("IP Address"),
                                 QStringLiteral("Port"), QStringLiteral("Enable"),
                                 QStringLiteral("GNSP Port")};
    for (int c = 0; c < 5; ++c) EXPECT_EQ(d.tree()->headerItem()->text(c), headers[c]);
    EXPECT_TRUE(d.tree()->isColumnHidden(2));
    EXPECT_EQ(d.tree()->columnWidth(0), 150);

    // Rows sorted by zone; servers lettered in table order; the zone-3
    // server has no zone entry and is not shown.
    struct Row {
        const char* c0;
        const char* c1;
        const char* c2;
        const char* c3;
        const char* c4;
    };
    const std::vector<std::vector<Row>> expected = {
        {{"Zone.2", "Branch", "", "", ""}, {"Server.A", "10.0.0.2", "792", "Yes", "4500"}},
        {{"Zone.5", "Head office", "", "", ""},
         {"Server.A", "10.0.0.1", "792", "Yes", "0"},
         {"Server.B", "10.0.0.5", "792", "No", "0"},
         {"Server.C", "10.0.0.6", "792", "Yes", "0"}},
    };
    ASSERT_EQ(d.tree()->topLevelItemCount(), 2);
    for (int z = 0; z < 2; ++z) {
        QTreeWidgetItem* zone = d.tree()->topLevelItem(z);
        const auto& rows = expected[static_cast<std::size_t>(z)];
        ASSERT_EQ(zone->childCount() + 1, int(rows.size()));
        EXPECT_TRUE(zone->isExpanded());
        for (int r = 0; r < int(rows.size()); ++r) {
            QTreeWidgetItem* item = r == 0 ? zone : zone->child(r - 1);
            const Row& row = rows[static_cast<std::size_t>(r)];
            const char* cells[] = {row.c0, row.c1, row.c2, row.c3, row.c4};
            for (int c = 0; c < 5; ++c)
                EXPECT_EQ(item->text(c), QString::fromLatin1(cells[c])) << z << r << c;
        }
    }
    EXPECT_EQ(zoneRow(d, 2)->foreground(0).color(), QColor(255, 0, 0));
    EXPECT_EQ(zoneRow(d, 5)->foreground(1).color(), QColor(0, 85, 0));
    EXPECT_EQ(d.GetRecordCount(), 4);
    EXPECT_EQ(d.addressList(), (QStringList{QStringLiteral("10.0.0.2"), QStringLiteral("10.0.0.1"),
                                            QStringLiteral("10.0.0.5"), QStringLiteral("10.0.0.6")}));

    // The engine fields; a stored mask the list does not offer is kept.
    EXPECT_EQ(d.portField()->value(), 4500);
    EXPECT_EQ(d.addressField()->text(), QStringLiteral("10.9.8.0"));
    EXPECT_EQ(d.maskList()->currentText(), QStringLiteral("255.255.255.0"));
    EXPECT_EQ(d.maskList()->itemText(0), QStringLiteral("255.255.0.0"));
    EXPECT_EQ(d.maskList()->itemText(15), QStringLiteral("128.0.0.0"));
    EXPECT_EQ(d.maskList()->itemText(16), QStringLiteral("Any"));
    EXPECT_EQ(d.maskList()->itemData(16).toInt(), 16);
    EXPECT_FALSE(d.virtualIpGroup()->isEnabled());
    EXPECT_EQ(d.nameField()->text(), QStringLiteral("Office"));
    EXPECT_EQ(d.nameField()->maxLength(), 16);
    EXPECT_TRUE(d.newZoneButton()->isEnabled());
}

// Every visible column shows its header and cells whole, without a
// horizontal scroll bar, the zone column at least its 150 pixels and the
// address column wide enough for any address; the dialog has grown from
// its 600 x 500 only as far as that takes and stays fixed.
TEST(NetworkSettingsDialog, TheTreeShowsEveryColumnWhole) {
    Opened o;
    GClientDlgSetting& d = o.dialog;
    d.showIt(&o.login);
    ASSERT_TRUE(d.isVisible());
    QCoreApplication::processEvents();
    QTreeWidget* tree = d.tree();
    EXPECT_GE(d.width(), 600);
    EXPECT_EQ(d.height(), 500);
    EXPECT_EQ(d.minimumSize(), d.maximumSize());
    EXPECT_FALSE(tree->horizontalScrollBar()->isVisible());
    EXPECT_GE(tree->columnWidth(0), 150);
    QHeaderView* header = tree->header();
    const QFontMetrics metrics(tree->font());
    EXPECT_GE(tree->columnWidth(1), metrics.horizontalAdvance(QStringLiteral("255.255.255.255")));
    int right = 0;
    for (int c = 0; c < tree->columnCount(); ++c) {
        if (tree->isColumnHidden(c)) continue;
        SCOPED_TRACE(tree->headerItem()->text(c).toStdString());
        EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c));
        right = std::max(right, header->sectionViewportPosition(c) + header->sectionSize(c));
        QTreeWidgetItemIterator it(tree);
        for (; *it; ++it) EXPECT_LE(metrics.horizontalAdvance((*it)->text(c)), header->sectionSize(c));
    }
    EXPECT_LE(right, tree->viewport()->width());
}

TEST(NetworkSettingsDialog, EditThenOkWritesTheExpectedImages) {
    for (const int kind : {token::kKindTovi2, token::kKindTovi3}) {
        Opened o(kind);
        o.dialog.showIt(&o.login);
        ASSERT_TRUE(o.dialog.isVisible());
        editScenario(o.dialog);
        o.notes.answerNext(QMessageBox::Yes);
        QTest::mouseClick(o.dialog.okButton(), Qt::LeftButton);

        ASSERT_EQ(o.notes.messages().size(), 1) << kind;
        const ui::Message& question = o.notes.messages()[0].message;
        EXPECT_EQ(question.kind, ui::MessageKind::Question);
        EXPECT_EQ(question.title, QStringLiteral("Confirm setting keys"));
        EXPECT_EQ(question.text, kKeyQuestionOne.arg(5));
        EXPECT_EQ(question.buttons, QMessageBox::Yes | QMessageBox::No);

        EXPECT_EQ(o.module.zones(), image("after: zone table")) << kind;
        EXPECT_EQ(o.module.servers(), image("after: server table")) << kind;
        EXPECT_EQ(o.module.engine(), image("after: engine configuration")) << kind;
        EXPECT_EQ(o.module.moduleName, "NewName");
        Bytes key(32, 0);
        key[0] = 0xAB;
        key[1] = 0xC0;
        if (kind == token::kKindTovi2) {
            EXPECT_EQ(o.module.keySlots,
                      (std::map<int, Bytes>{{10, Bytes(key.begin(), key.begin() + 16)}, {11, Bytes(16, 0)}}));
        } else {
            EXPECT_EQ(o.module.keySlots, (std::map<int, Bytes>{{5, key}}));
        }
        // The write order: keys, zones, servers, engine, name.
        const std::vector<std::string> order =
            kind == token::kKindTovi2
                ? std::vector<std::string>{"SetKV 10",   "SetKV 11",       "WriteFree 3841",
                                           "Write 1300", "WriteFree 4096", "SetModuleName"}
                : std::vector<std::string>{"SetKV 5", "WriteFree 3841", "Write 1300", "WriteFree 4096",
                                           "SetModuleName"};
        EXPECT_EQ(o.login.calls, order);
        EXPECT_FALSE(o.dialog.isChanged());
        EXPECT_FALSE(o.dialog.isVisible());
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(o.dialog.zoneRecord(i).keyChanged, 0);
            EXPECT_EQ(o.dialog.zoneRecord(i).key, (std::array<std::uint8_t, 32>{})) << "key wiped";
        }
    }
}

TEST(NetworkSettingsDialog, ZoneByteAsDigitIsListedAndWrittenAsTheNumber) {
    Opened o;
    o.module.zones().assign(token::kZoneTableSize, 0);
    o.module.servers().assign(token::kServerTableSize, 0);
    o.module.setZone(3, "Three", 300, 0x80);
    o.module.setServer(2, storedServer('3', 0x0300000Au, 4000));
    o.module.setServer(7, storedServer(3, 0x0400000Au, 0, true));
    o.dialog.showIt(&o.login);
    QTreeWidgetItem* zone = zoneRow(o.dialog, 3);
    ASSERT_TRUE(zone);
    ASSERT_EQ(zone->childCount(), 2);
    EXPECT_EQ(zone->child(0)->text(1), QStringLiteral("10.0.0.3"));
    EXPECT_EQ(zone->child(1)->text(0), QStringLiteral("Server.B"));
    QTest::mouseClick(o.dialog.okButton(), Qt::LeftButton);
    Bytes expected(token::kServerTableSize, 0);
    const ServerEntry first = storedServer(3, 0x0300000Au, 4000),
                      second = storedServer(3, 0x0400000Au, 0, true);
    std::memcpy(expected.data(), first.bytes.data(), ServerEntry::kSize);
    std::memcpy(expected.data() + ServerEntry::kSize, second.bytes.data(), ServerEntry::kSize);
    for (int s = 2; s < kServersPerTable; ++s)
        platform::storeLe16(expected.data() + s * ServerEntry::kSize + 12, 1433);
    EXPECT_EQ(o.module.servers(), expected);
}

TEST(NetworkSettingsDialog, ReadFailuresShowTheirBoxAndNoDialog) {
    const QString permission = QStringLiteral(
        "You might not have permission to use network setting.\nContact the administrator of Corvan to find "
        "out if "
        "you have access permission.");
    struct Case {
        const char* what;
        const char* fault;  // nullptr: none
        std::uint8_t lock;
        QString text;
    };
    const Case cases[] = {
        {"zone table unreadable", "ReadFree 3841", 0, QStringLiteral("Error reading zone from module.")},
        {"server table unreadable", "Read 1300", 0, QStringLiteral("Error reading server info from module.")},
        {"lock byte unreadable", "Read 1816", 0, permission},
        {"lock byte 1", nullptr, 1, permission},
    };
    for (const Case& c : cases) {
        Opened o;
        if (c.fault) o.login.faults[c.fault] = 7;
        o.module.setLock(c.lock);
        o.dialog.showIt(&o.login);
        EXPECT_FALSE(o.dialog.isVisible()) << c.what;
        ASSERT_EQ(o.notes.messages().size(), 1) << c.what;
        EXPECT_EQ(o.notes.messages()[0].message.kind, ui::MessageKind::Critical) << c.what;
        EXPECT_EQ(o.notes.messages()[0].message.title, QStringLiteral("Error")) << c.what;
        EXPECT_EQ(o.notes.messages()[0].message.text, c.text) << c.what;
        EXPECT_EQ(o.notes.messages()[0].parent, &o.dialog) << c.what;
    }
    // A failed engine configuration read is silent.
    Opened o;
    o.login.faults["ReadFree 4096"] = 7;
    o.dialog.showIt(&o.login);
    EXPECT_TRUE(o.dialog.isVisible());
    EXPECT_TRUE(o.notes.messages().isEmpty());
}

TEST(NetworkSettingsDialog, WriteFailuresAndTheStepsThatStillRun) {
    struct Case {
        const char* what;
        const char* fault;
        std::vector<QString> boxes;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"zone table",
         "WriteFree 3841",
         {QStringLiteral("Saving zone info to module failed.")},
         {"SetKV 10", "SetKV 11", "WriteFree 3841", "WriteFree 4096", "SetModuleName"}},
        {"server table",
         "Write 1300",
         {QStringLiteral("Saving server addresses to module failed.")},
         {"SetKV 10", "SetKV 11", "WriteFree 3841", "Write 1300", "WriteFree 4096", "SetModuleName"}},
        {"engine configuration",
         "WriteFree 4096",
         {QStringLiteral("Saving info to module failed.")},
         {"SetKV 10", "SetKV 11", "WriteFree 3841", "Write 1300", "WriteFree 4096", "SetModuleName"}},
        {"zone key",
         "SetKV",
         {QStringLiteral("Saving zone key to module failed.")},
         {"SetKV 10", "SetKV 11", "WriteFree 3841", "Write 1300", "WriteFree 4096", "SetModuleName"}},
        {"module name",
         "SetModuleName",
         {QStringLiteral("Saving module name failed.")},
         {"SetKV 10", "SetKV 11", "WriteFree 3841", "Write 1300", "WriteFree 4096", "SetModuleName"}},
    };
    for (const Case& c : cases) {
        Opened o;
        o.login.faults[c.fault] = 9;
        o.dialog.showIt(&o.login);
        editScenario(o.dialog);
        o.notes.answerNext(QMessageBox::Yes);
        QTest::mouseClick(o.dialog.applyButton(), Qt::LeftButton);
        EXPECT_EQ(o.criticals(), c.boxes) << c.what;
        EXPECT_EQ(o.login.calls, c.written) << c.what;
        EXPECT_FALSE(o.dialog.isChanged()) << c.what << ": a save with failures leaves it unchanged";
        EXPECT_TRUE(o.dialog.isVisible()) << c.what;
    }
}

TEST(NetworkSettingsDialog, NetworkMustFitItsMask) {
    struct Case {
        const char* what;
        const char* network;
        std::uint32_t storedMask;
        const char* typed;  // nullptr: the network as stored
        bool written;
    };
    const Case cases[] = {
        {"stored pair", "10.9.8.0", 0xFFFFFF00u, nullptr, true},
        {"host bits set", "10.9.8.0", 0xFFFFFF00u, "10.9.8.1", false},
        {"Any with 0.0.0.0", "0.0.0.0", 0, nullptr, true},
        {"Any with a network", "10.0.0.0", 0, nullptr, false},
    };
    for (const Case& c : cases) {
        Opened o;
        common::EngineConfig config;
        config.setU32At(common::EngineConfig::kPoolNetworkOffset, hostOrder(c.network));
        config.setU32At(common::EngineConfig::kPoolMaskOffset, c.storedMask);
        o.module.put(Space::Free, token::kMemEngineConfig, config.data(), config.size());
        o.dialog.showIt(&o.login);
        if (c.storedMask == 0) {
            EXPECT_EQ(o.dialog.maskList()->currentText(), QStringLiteral("Any")) << c.what;
        }
        if (c.typed) o.dialog.addressField()->setText(QString::fromLatin1(c.typed));
        QTest::mouseClick(o.dialog.okButton(), Qt::LeftButton);
        EXPECT_EQ(o.called("WriteFree 4096"), c.written) << c.what;
        EXPECT_TRUE(o.called("Write 1300")) << c.what;
        EXPECT_TRUE(o.called("SetModuleName")) << c.what;
        if (c.written) {
            EXPECT_TRUE(o.criticals().empty()) << c.what;
            EXPECT_EQ(o.module.engine(), Bytes(config.data(), config.data() + config.size())) << c.what;
        } else {
            EXPECT_EQ(o.criticals(),
                      std::vector<QString>{QStringLiteral("The specified netmask or IP is invalid.")})
                << c.what;
        }
    }
}

TEST(NetworkSettingsDialog, UnreadableEngineConfigurationIsWrittenBare) {
    Opened o;
    o.dialog.showIt(&o.login);
    editScenario(o.dialog);
    o.login.faults["ReadFree 4096"] = 3;
    o.notes.answerNext(QMessageBox::Yes);
    QTest::mouseClick(o.dialog.okButton(), Qt::LeftButton);
    EXPECT_EQ(o.module.engine(), image("engine configuration written over an unreadable one"));
}

// A hide that is no close (the dialog minimised with its main window) keeps
// a typed zone key for a later Apply; a close wipes it together with its
// key-changed flag, so an Apply after it sets no key at all - never zeros.
TEST(NetworkSettingsDialog, HideKeepsATypedKeyAndCloseWipesItWithItsFlag) {
    struct Case {
        const char* name;
        std::function<void(GClientDlgSetting&)> leave;
        bool keySet;
    };
    const Case cases[] = {
        {"hide", [](GClientDlgSetting& d) { d.hide(); }, true},
        {"close", [](GClientDlgSetting& d) { d.close(); }, false},
        {"escape", [](GClientDlgSetting& d) { QTest::keyClick(&d, Qt::Key_Escape); }, false},
    };
    for (const int kind : {token::kKindTovi2, token::kKindTovi3}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(kind));
            Opened o(kind);
            o.module.setZone(6, "Six", 300, 0);
            o.dialog.showIt(&o.login);
            o.dialog.tree()->setCurrentItem(zoneRow(o.dialog, 6));
            o.dialog.Edit();
            o.dialog.zoneDialog()->changeKeyBox()->setChecked(true);
            QTest::keyClicks(o.dialog.zoneDialog()->keyField(), QStringLiteral("0123456789abcdef"));
            pressOk(o.dialog.zoneDialog()->buttons());

            c.leave(o.dialog);
            ASSERT_FALSE(o.dialog.isVisible());
            o.dialog.show();
            o.notes.answerNext(QMessageBox::Yes);
            QTest::mouseClick(o.dialog.applyButton(), Qt::LeftButton);

            Bytes key(32, 0);
            const std::uint8_t typed[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
            std::copy(std::begin(typed), std::end(typed), key.begin());
            std::map<int, Bytes> expected;
            if (c.keySet && kind == token::kKindTovi2)
                expected = {{12, Bytes(key.begin(), key.begin() + 16)}, {13, Bytes(16, 0)}};
            else if (c.keySet)
                expected = {{6, key}};
            EXPECT_EQ(o.module.keySlots, expected);
            EXPECT_EQ(o.notes.messages().size(), c.keySet ? 1U : 0U) << "the key question";
            for (int i = 0; i < 7; ++i) {
                EXPECT_EQ(o.dialog.zoneRecord(i).keyChanged, 0);
                EXPECT_EQ(o.dialog.zoneRecord(i).key, (std::array<std::uint8_t, 32>{}));
            }
        }
    }
}

TEST(NetworkSettingsDialog, KeyQuestionListsTheZonesAndNoKeepsTheKeys) {
    struct Case {
        std::vector<int> zones;
        QString text;
    };
    const Case cases[] = {
        {{6}, kKeyQuestionOne.arg(QStringLiteral("6"))},
        {{3, 6}, kKeyQuestionMany.arg(QStringLiteral("3 and 6"))},
        {{1, 3, 6}, kKeyQuestionMany.arg(QStringLiteral("1, 3 and 6"))},
    };
    for (const Case& c : cases) {
        Opened o;
        o.module.setZone(1, "One", 300, 0);
        o.module.setZone(3, "Three", 300, 0);
        o.module.setZone(6, "Six", 300, 0);
        o.dialog.showIt(&o.login);
        for (int n : c.zones) {
            o.dialog.tree()->setCurrentItem(zoneRow(o.dialog, n));
            o.dialog.Edit();
            o.dialog.zoneDialog()->changeKeyBox()->setChecked(true);
            QTest::keyClicks(o.dialog.zoneDialog()->keyField(), QStringLiteral("0123456789abcdef"));
            pressOk(o.dialog.zoneDialog()->buttons());
        }
        o.notes.answerNext(QMessageBox::No);
        QTest::mouseClick(o.dialog.okButton(), Qt::LeftButton);
        ASSERT_EQ(o.notes.messages().size(), 1);
        EXPECT_EQ(o.notes.messages()[0].message.text, c.text);
        EXPECT_TRUE(o.module.keySlots.empty());
        EXPECT_EQ(o.login.calls, (std::vector<std::string>{"WriteFree 3841", "Write 1300", "WriteFree 4096",
                                                           "SetModuleName"}));
    }
}

TEST(NetworkSettingsDialog, LimitsAndMissingSelections) {
    struct Case {
        const char* what;
        std::function<void(Opened&)> setUp;
        std::function<void(GClientDlgSetting&)> act;
        QString text;
    };
    const Case cases[] = {
        {"seven zones",
         [](Opened& o) {
             for (int n = 1; n <= 7; ++n) o.module.setZone(n, "Z", 300, 0);
         },
         [](GClientDlgSetting& d) { QTest::mouseClick(d.newZoneButton(), Qt::LeftButton); },
         QStringLiteral("The number of zones is restricted to 7")},
        {"sixteen servers over all zones",
         [](Opened& o) {
             o.module.setZone(1, "Z", 300, 0);
             for (int s = 0; s < 16; ++s)
                 o.module.setServer(s, storedServer(s < 6 ? 2 : (s < 12 ? 5 : 1),
                                                    0x0100000Au + (std::uint32_t(s) << 24), 0));
         },
         [](GClientDlgSetting& d) {
             d.tree()->setCurrentItem(zoneRow(d, 1));
             QTest::mouseClick(d.newServerButton(), Qt::LeftButton);
         },
         QStringLiteral("The number of servers is restricted to 16")},
        {"new server without a selection", [](Opened&) {},
         [](GClientDlgSetting& d) { QTest::mouseClick(d.newServerButton(), Qt::LeftButton); },
         QStringLiteral("Please select one zone")},
        {"edit without a selection", [](Opened&) {},
         [](GClientDlgSetting& d) { QTest::mouseClick(d.editButton(), Qt::LeftButton); },
         QStringLiteral("Please select one item")},
        {"delete without a selection", [](Opened&) {},
         [](GClientDlgSetting& d) { QTest::mouseClick(d.deleteButton(), Qt::LeftButton); },
         QStringLiteral("Please select one item")},
    };
    for (const Case& c : cases) {
        Opened o;
        c.setUp(o);
        o.dialog.showIt(&o.login);
        o.dialog.tree()->setCurrentItem(nullptr);
        c.act(o.dialog);
        ASSERT_EQ(o.notes.messages().size(), 1) << c.what;
        EXPECT_EQ(o.notes.messages()[0].message.kind, ui::MessageKind::Warning) << c.what;
        EXPECT_EQ(o.notes.messages()[0].message.title, QStringLiteral("Warning")) << c.what;
        EXPECT_EQ(o.notes.messages()[0].message.text, c.text) << c.what;
        EXPECT_FALSE(o.dialog.zoneDialog()->isVisible()) << c.what;
        EXPECT_FALSE(o.dialog.serverDialog()->isVisible()) << c.what;
    }
}

TEST(NetworkSettingsDialog, CancelInAChildDialogStillMarksChanged) {
    const std::function<void(GClientDlgSetting&)> actions[] = {
        [](GClientDlgSetting& d) { QTest::mouseClick(d.newZoneButton(), Qt::LeftButton); },
        [](GClientDlgSetting& d) {
            d.tree()->setCurrentItem(zoneRow(d, 2));
            QTest::mouseClick(d.newServerButton(), Qt::LeftButton);
        },
        [](GClientDlgSetting& d) {
            d.tree()->setCurrentItem(zoneRow(d, 2));
            QTest::mouseClick(d.editButton(), Qt::LeftButton);
        },
        [](GClientDlgSetting& d) {
            d.tree()->setCurrentItem(serverRow(d, "10.0.0.1"));
            QTest::mouseClick(d.editButton(), Qt::LeftButton);
        },
    };
    for (const auto& act : actions) {
        Opened o;
        o.dialog.showIt(&o.login);
        QTest::mouseClick(o.dialog.applyButton(), Qt::LeftButton);
        ASSERT_FALSE(o.dialog.isChanged());
        const std::size_t writes = o.login.calls.size();
        act(o.dialog);
        pressCancel(o.dialog.zoneDialog()->isVisible() ? o.dialog.zoneDialog()->buttons()
                                                       : o.dialog.serverDialog()->buttons());
        EXPECT_FALSE(o.dialog.zoneDialog()->isVisible());
        EXPECT_FALSE(o.dialog.serverDialog()->isVisible());
        EXPECT_TRUE(o.dialog.isChanged());
        EXPECT_EQ(o.module.zones(), image("before: zone table"));
        QTest::mouseClick(o.dialog.applyButton(), Qt::LeftButton);
        EXPECT_GT(o.login.calls.size(), writes) << "a changed dialog writes";
    }
}

TEST(NetworkSettingsDialog, DeletingAndReusingAnAddress) {
    Opened o;
    o.dialog.showIt(&o.login);
    // "No" keeps the server.
    o.dialog.tree()->setCurrentItem(serverRow(o.dialog, "10.0.0.2"));
    o.notes.answerNext(QMessageBox::No);
    QTest::mouseClick(o.dialog.deleteButton(), Qt::LeftButton);
    EXPECT_EQ(o.dialog.GetRecordCount(), 4);

    o.dialog.tree()->setCurrentItem(zoneRow(o.dialog, 5));
    o.notes.answerNext(QMessageBox::Yes);
    QTest::mouseClick(o.dialog.deleteButton(), Qt::LeftButton);
    ASSERT_EQ(o.notes.messages().size(), 2);
    EXPECT_EQ(o.notes.messages()[1].message.title, QStringLiteral("Confirmation"));
    EXPECT_EQ(o.notes.messages()[1].message.text, QStringLiteral("Are you sure for deleting"));
    EXPECT_EQ(o.dialog.tree()->topLevelItemCount(), 1);
    EXPECT_EQ(o.dialog.addressList(), QStringList{QStringLiteral("10.0.0.2")});
    EXPECT_EQ(o.dialog.zoneRecord(4).inUse, 0);

    o.dialog.tree()->setCurrentItem(zoneRow(o.dialog, 2));
    QTest::mouseClick(o.dialog.newServerButton(), Qt::LeftButton);
    o.dialog.serverDialog()->addressField()->setText(QStringLiteral("10.0.0.1"));
    pressOk(o.dialog.serverDialog()->buttons());
    EXPECT_EQ(o.notes.messages().size(), 2) << "no duplicate refusal";
    QTreeWidgetItem* added = serverRow(o.dialog, "10.0.0.1");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->text(0), QStringLiteral("New Server."));
    EXPECT_EQ(added->foreground(4).color(), QColor(140, 140, 140));

    // A server row's deletion removes its address.
    o.dialog.tree()->setCurrentItem(added);
    o.notes.answerNext(QMessageBox::Yes);
    QTest::mouseClick(o.dialog.deleteButton(), Qt::LeftButton);
    EXPECT_EQ(o.dialog.addressList(), QStringList{QStringLiteral("10.0.0.2")});
}

TEST(NetworkSettingsDialog, ContextMenuRules) {
    Opened o;
    o.dialog.showIt(&o.login);
    const auto enabled = [&](QTreeWidgetItem* item) {
        o.dialog.tree()->setCurrentItem(item);
        std::unique_ptr<QMenu> menu = o.dialog.makeContextMenu();
        std::vector<std::pair<QString, bool>> states;
        for (QAction* a : menu->actions())
            if (!a->isSeparator()) states.emplace_back(a->text(), a->isEnabled());
        return states;
    };
    using States = std::vector<std::pair<QString, bool>>;
    const auto states = [](bool active, bool row, bool enable) {
        return States{{QStringLiteral("Set Active Zone"), active},
                      {QStringLiteral("Edit"), row},
                      {QStringLiteral("Delete"), row},
                      {QStringLiteral("Enable Server"), enable},
                      {QStringLiteral("Collapse All"), true},
                      {QStringLiteral("Expand All"), true}};
    };
    EXPECT_EQ(enabled(nullptr), states(false, false, false));
    EXPECT_EQ(enabled(zoneRow(o.dialog, 2)), states(true, true, false)) << "a red zone";
    EXPECT_EQ(enabled(zoneRow(o.dialog, 5)), states(false, true, false)) << "the active zone";
    EXPECT_EQ(enabled(serverRow(o.dialog, "10.0.0.5")), states(false, true, true)) << "a disabled server";
    EXPECT_EQ(enabled(serverRow(o.dialog, "10.0.0.1")), states(false, true, false));

    o.dialog.runMenuAction(GClientDlgSetting::CollapseAll);
    EXPECT_FALSE(zoneRow(o.dialog, 5)->isExpanded());
    o.dialog.runMenuAction(GClientDlgSetting::ExpandAll);
    EXPECT_TRUE(zoneRow(o.dialog, 5)->isExpanded());

    // "Set Active Zone" leaves exactly one zone active.
    o.dialog.tree()->setCurrentItem(zoneRow(o.dialog, 2));
    o.dialog.runMenuAction(GClientDlgSetting::SetActive);
    EXPECT_EQ(zoneRow(o.dialog, 2)->foreground(0).color(), QColor(0, 85, 0));
    EXPECT_EQ(zoneRow(o.dialog, 5)->foreground(0).color(), QColor(255, 0, 0));
    EXPECT_EQ(o.dialog.zoneRecord(1).active, 1);
    EXPECT_EQ(o.dialog.zoneRecord(4).active, 0);
}

TEST(NetworkSettingsDialog, NewZoneLockRefusesZoneDeletion) {
    Opened o;
    o.dialog.setNewZoneDisable(true);
    o.dialog.showIt(&o.login);
    EXPECT_FALSE(o.dialog.newZoneButton()->isEnabled());
    o.dialog.tree()->setCurrentItem(zoneRow(o.dialog, 2));
    QTest::mouseClick(o.dialog.deleteButton(), Qt::LeftButton);
    ASSERT_EQ(o.notes.messages().size(), 1);
    EXPECT_EQ(o.notes.messages()[0].message.text, QStringLiteral("You can't delete zone"));
    EXPECT_EQ(o.dialog.tree()->topLevelItemCount(), 2);
    o.dialog.setNewZoneDisable(false);
    o.dialog.setAddNewZoneDeactive();
    EXPECT_TRUE(o.dialog.newZoneButton()->isEnabled());
}

TEST(NetworkSettingsDialog, RemovalNotificationClosesTheDialog) {
    const auto closesWithin = [](GClientDlgSetting& d) {
        QElapsedTimer clock;
        clock.start();
        while (d.isVisible() && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return !d.isVisible();
    };
    // Tovi2: one notification, 1 for an attach, 0 for the removal.
    {
        Opened o(token::kKindTovi2);
        o.dialog.showIt(&o.login);
        ASSERT_TRUE(o.dialog.isVisible());
        ASSERT_TRUE(o.module.notify);
        std::thread([&] { o.module.notify(1, o.module.notifyContext); }).join();
        QCoreApplication::processEvents();
        EXPECT_TRUE(o.dialog.isVisible());
        std::thread([&] { o.module.notify(0, o.module.notifyContext); }).join();
        EXPECT_TRUE(closesWithin(o.dialog));
    }
    // Tovi3: an attach callback that does nothing and a detach callback.
    {
        Opened o(token::kKindTovi3);
        o.dialog.showIt(&o.login);
        ASSERT_TRUE(o.dialog.isVisible());
        ASSERT_TRUE(o.module.attach && o.module.detach);
        token::Tovi3CallbackRecord record{0, reinterpret_cast<std::uintptr_t>(o.module.deviceContext)};
        std::thread([&] { o.module.attach(&record); }).join();
        QCoreApplication::processEvents();
        EXPECT_TRUE(o.dialog.isVisible());
        std::thread([&] { o.module.detach(&record); }).join();
        EXPECT_TRUE(closesWithin(o.dialog));
    }
    // A notification after the dialog went touches nothing.
    NetworkModule module;
    layOutBefore(module);
    {
        ui::testbench::ExpectQtWarnings sizeHints{QStringLiteral("propagateSizeHints")};
        GClientDlgSetting dialog;
        dialog.showIt(&module);
    }
    std::thread([&] { module.notify(0, module.notifyContext); }).join();
    QCoreApplication::processEvents();
}

TEST(NetworkSettingsDialog, UsfSaveFailures) {
    // A file closed by Cancel that will not open again.
    {
        Opened o(token::kKindUSF);
        o.dialog.showIt(&o.login);
        o.dialog.onClose();
        o.login.faults["OpenDevice"] = 1;
        o.dialog.nameField()->setText(QStringLiteral("Other"));
        o.dialog.onApply();
        EXPECT_EQ(o.criticals(),
                  std::vector<QString>{QStringLiteral("Changes were not saved successfully.")});
        EXPECT_TRUE(o.login.calls.empty()) << "nothing written";
        EXPECT_TRUE(o.dialog.isChanged());
    }
    // The header that seals the file cannot be written.
    {
        Opened o(token::kKindUSF);
        o.login.faults["WriteHeader"] = 1;
        o.dialog.showIt(&o.login);
        o.dialog.nameField()->setText(QStringLiteral("Other"));
        QTest::mouseClick(o.dialog.okButton(), Qt::LeftButton);
        EXPECT_EQ(o.criticals(),
                  std::vector<QString>{QStringLiteral("Error on write setting on user security file")});
        EXPECT_EQ(o.login.calls.back(), "WriteHeader");
        EXPECT_FALSE(o.dialog.isChanged());
    }
}

TEST(NetworkSettingsDialog, ModuleNameInTheAnsiCodePage) {
    struct Case {
        const char* codePage;
        int kind;
        QString typed;
        std::string stored;  // what the module holds after the save, and before it
        QString shown;
    };
    const QString umlauts = QString::fromUtf8("\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84");  // five A-umlauts
    const Case cases[] = {
        {"WINDOWS-1252", token::kKindTovi3, umlauts, "\xC4\xC4\xC4\xC4\xC4", umlauts},
        {"UTF-8", token::kKindTovi3, umlauts, "\xC3\x84\xC3\x84\xC3\x84\xC3\x84",
         umlauts.left(4)},  // 8 bytes, whole characters
        {"UTF-8", token::kKindTovi2, umlauts, "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84", umlauts},
    };
    for (const Case& c : cases) {
        corvan::testing::ScopedEnv codePage("CORVAN_ANSI_CODEPAGE", c.codePage);
        Opened o(c.kind);
        o.module.moduleName = c.stored;
        o.dialog.showIt(&o.login);
        EXPECT_EQ(o.dialog.nameField()->text(), c.shown) << c.codePage << " shown decoded";
        o.dialog.nameField()->setText(c.typed);
        QTest::mouseClick(o.dialog.okButton(), Qt::LeftButton);
        EXPECT_EQ(o.module.moduleName, c.stored) << c.codePage << " " << c.kind;
    }
}

}  // namespace
}  // namespace corvan::client::settings
