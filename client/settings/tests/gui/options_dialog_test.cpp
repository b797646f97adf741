// The options dialog driven as a user drives it, over a registry in memory:
// what it shows for stored values, what OK stores (names, values and types)
// and refuses, the log-on entry, the TCP MSS value in the machine-wide root
// and its write probe, and the style preview.
#include "client/settings/options/options_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "client/core/settings/registry_settings.h"
#include "client/settings/options/autostart_entry.h"
#include "client/settings/options/options_tabs.h"
#include "client/ui/testbench/testbench.h"
#include "common/common_tools.h"
#include "common/service_key.h"
#include "platform/registry.h"
#include "testsupport/private_instance.h"

namespace corvan::client::settings {
namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;
using platform::RegistryType;
using ui::testbench::ScriptedFileChooser;
using ui::testbench::ScriptedNotifier;

constexpr const char* kOptionsKey = "Software\\Telmoris Co.\\Corvan\\ClientOptions";
constexpr const char* kScriptsKey = "Software\\Telmoris Co.\\Corvan\\ClientOptions\\Scripts";

// A stored value as the registry holds it.
struct Stored {
    RegistryType type;
    std::string text;          // String
    std::uint32_t number = 0;  // Dword
};
// A click on the button's indicator, where a user clicks (the middle of a
// stretched radio button lies past its text, outside what reacts).
void press(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(6, button->height() / 2));
}

Stored dword(std::uint32_t v) {
    return {RegistryType::Dword, {}, v};
}
Stored sz(std::string v) {
    return {RegistryType::String, std::move(v), 0};
}

class OptionsDialog : public ::testing::Test {
public:  // the case tables reach the fixture through a reference
    void SetUp() override {
        platform::installProcessRegistry(registry);
        styleBefore = QApplication::style()->objectName();
        fs::create_directories(program.parent_path());
        std::ofstream(program) << "#!/bin/sh\n";
        usfFile = dir.write("alice.usf", "usf");
        GDlgOptions::Ports ports;
        ports.programPath = [this] { return QString::fromStdString(program.string()); };
        ports.autostartFolder = [this] { return autostart; };
        ports.homeFolder = QString::fromStdString(dir.path().string());
        dialog = std::make_unique<GDlgOptions>(nullptr, std::move(ports));
    }
    void TearDown() override {
        dialog.reset();
        platform::installProcessRegistry(std::make_shared<platform::MemoryRegistry>());
        if (QApplication::style()->objectName() != styleBefore) QApplication::setStyle(styleBefore);
    }

    void put(const char* key, const char* name, const Stored& v) {
        if (v.type == RegistryType::Dword)
            registry->setDword(RegistryRoot::CurrentUser, key, name, v.number);
        else
            registry->setString(RegistryRoot::CurrentUser, key, name, v.text);
    }
    void option(const char* name, const Stored& v) { put(kOptionsKey, name, v); }
    std::optional<platform::RegistryValue> stored(const char* key, const char* name) {
        return registry->value(RegistryRoot::CurrentUser, key, name);
    }
    // The option as it was stored: "dword:N", "sz:text" or "absent".
    std::string form(const char* key, const char* name) {
        const auto v = stored(key, name);
        if (!v) return "absent";
        if (v->type == RegistryType::Dword)
            return "dword:" + std::to_string(*registry->dword(RegistryRoot::CurrentUser, key, name));
        return "sz:" + std::string(v->data.begin(), v->data.end());
    }
    std::string optionForm(const char* name) { return form(kOptionsKey, name); }
    std::optional<std::uint32_t> tcpMss() {
        return registry->dword(RegistryRoot::LocalMachine, common::kServiceKey, common::kTcpMssValue);
    }
    void ok() { QTest::mouseClick(dialog->buttons()->button(QDialogButtonBox::Ok), Qt::LeftButton); }
    void cancel() { QTest::mouseClick(dialog->buttons()->button(QDialogButtonBox::Cancel), Qt::LeftButton); }

    AuthenticTab& auth() { return *dialog->authenticTab(); }
    MiscellaneousTab& misc() { return *dialog->miscellaneousTab(); }
    LogTab& log() { return *dialog->logTab(); }

    std::shared_ptr<platform::MemoryRegistry> registry = std::make_shared<platform::MemoryRegistry>();
    corvan::testing::TempFolder dir;
    fs::path program = dir / "my apps/$corvan/corvan-client";
    fs::path autostart = dir / "config/autostart";
    fs::path usfFile;
    QString styleBefore;
    // The layout's minimum follows the shown widgets and the style; the
    // offscreen plugin complains that it cannot pass size limits on.
    ui::testbench::ExpectQtWarnings sizeHints{QStringLiteral("propagateSizeHints")};
    ScriptedNotifier notes;
    ScriptedFileChooser files;
    std::unique_ptr<GDlgOptions> dialog;
};

TEST_F(OptionsDialog, BuiltAsLaidOut) {
    GDlgOptions& d = *dialog;
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Options"));
    EXPECT_TRUE(d.isModal());
    EXPECT_EQ(d.size(), QSize(600, 500));
    EXPECT_FALSE(d.windowFlags() & Qt::WindowContextHelpButtonHint);
    ASSERT_EQ(d.tabs()->count(), 4);
    const QStringList tabs{"Authentication", "Miscellaneous", "Log Options", "Appearance"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d.tabs()->tabText(i), tabs[i]);

    // The texts with their trailing blanks.
    EXPECT_EQ(auth().moduleRadio()->text(), QStringLiteral("Module "));
    EXPECT_EQ(auth().usfRadio()->text(), QStringLiteral("User Security File (USF) "));
    EXPECT_EQ(auth().presharedRadio()->text(), QStringLiteral("Preshared Key "));
    EXPECT_EQ(auth().certificateRadio()->text(), QStringLiteral("Certificate"));
    EXPECT_EQ(auth().loginTypes()->id(auth().noneRadio()), 2);
    EXPECT_FALSE(auth().noneRadio()->isEnabled());
    EXPECT_TRUE(auth().noneRadio()->isHidden());
    EXPECT_EQ(misc().runAtLogOn()->text(), QStringLiteral("Run Client when I log on"));
    EXPECT_TRUE(misc().attachModule()->isHidden());
    EXPECT_TRUE(misc().startByService()->isHidden());
    EXPECT_EQ(misc().tcpMssGroup()->title(), QStringLiteral("TCP MSS "));
    EXPECT_EQ(misc().tcpMssSize()->minimum(), 432);
    EXPECT_EQ(misc().tcpMssSize()->maximum(), 1460);
    EXPECT_EQ(log().clientLog()->text(), QStringLiteral("Enable Client Log for Network Administrators "));
    EXPECT_EQ(log().logSize()->value(), 6);
    EXPECT_FALSE(log().logSize()->isEnabled());
    EXPECT_TRUE(log().logPath()->isReadOnly());
    EXPECT_EQ(log().logBrowse()->objectName(), QStringLiteral("btmBrowser"));
    EXPECT_EQ(dialog->appearanceTab()->styles()->count(), QStyleFactory::keys().size());

    // The warning follows the spin box.
    misc().tcpMssSize()->setValue(1400);
    EXPECT_EQ(
        misc().tcpMssWarning()->text(),
        QStringLiteral("You are about to change default value of TCP MSS, to the defined value of 1400.\n"
                       "The TCP Maximum Segment Size can solve issues with fragmentations."));
}

TEST_F(OptionsDialog, ScriptRowsTypeBrowseAndEnable) {
    dialog->readOptions();
    const auto& row = misc().script(MiscellaneousTab::kConnect);
    EXPECT_EQ(row.browse->objectName(), QStringLiteral("Connectbtn"));
    EXPECT_FALSE(row.path->isEnabled());
    press(row.allow);
    EXPECT_TRUE(row.path->isEnabled());
    EXPECT_TRUE(row.browse->isEnabled());
    // Typing: letters, digits and \ _ - . : / and blanks only.
    QTest::keyClicks(row.path, QStringLiteral("/opt/run (1)$x;.sh"));
    EXPECT_EQ(row.path->text(), QStringLiteral("/opt/run 1x.sh"));
    // Browsing puts the chosen path in unchanged, into the row that asked.
    files.answerNext(QStringLiteral("/opt/on-connect (v2).sh"));
    QTest::mouseClick(row.browse, Qt::LeftButton);
    EXPECT_EQ(row.path->text(), QStringLiteral("/opt/on-connect (v2).sh"));
    EXPECT_TRUE(misc().script(MiscellaneousTab::kPreconnect).path->text().isEmpty());
    ASSERT_EQ(files.requests().size(), 1);
    EXPECT_EQ(files.requests()[0].kind, ui::testbench::FileRequest::Open);
    EXPECT_EQ(files.requests()[0].caption, QStringLiteral("Select Script File"));
    EXPECT_EQ(files.requests()[0].dir, QString::fromStdString(dir.path().string()));
    EXPECT_EQ(files.requests()[0].filter, QStringLiteral("Script Files (*.sh);;All files(*)"));

    // The other two choosers.
    files.answerNext(QStringLiteral("/home/a/a.usf"));
    auth().usfRadio()->click();
    press(auth().usfBrowse());
    EXPECT_EQ(auth().usfPath()->text(), QStringLiteral("/home/a/a.usf"));
    files.answerNext(QString());  // cancelled: nothing changes
    press(auth().usfBrowse());
    EXPECT_EQ(auth().usfPath()->text(), QStringLiteral("/home/a/a.usf"));
    log().clientLog()->setChecked(true);
    files.answerNext(QStringLiteral("/var/tmp/client.txt"));
    QTest::mouseClick(log().logBrowse(), Qt::LeftButton);
    EXPECT_EQ(log().logPath()->text(), QStringLiteral("/var/tmp/client.txt"));
    ASSERT_EQ(files.requests().size(), 4);
    EXPECT_EQ(files.requests()[1].caption, QStringLiteral("Select USF File"));
    EXPECT_EQ(files.requests()[1].filter, QStringLiteral("USF Files (*.usf)"));
    EXPECT_EQ(files.requests()[3].kind, ui::testbench::FileRequest::Save);
    EXPECT_EQ(files.requests()[3].caption, QStringLiteral("Select Destination Path"));
    EXPECT_EQ(files.requests()[3].dir, QString::fromStdString((dir / "GClientLog.txt").string()));
    EXPECT_EQ(files.requests()[3].filter, QStringLiteral("Text files (*.txt)"));
    dialog->hide();
}

// What an opening shows for stored values.
TEST_F(OptionsDialog, ReadOptionsShowsStoredValues) {
    struct Shown {
        bool module, usf, preshared, certificate, certificateEnabled, usfPathEnabled;
    };
    const Shown moduleKey{true, false, true, false, true, false};
    const Shown moduleCert{true, false, false, true, true, false};
    const Shown usfKey{false, true, true, false, false, true};
    const struct {
        const char* what;
        std::function<void(OptionsDialog&)> store;
        std::function<void(OptionsDialog&)> check;
    } cases[] = {
        {"empty registry: the defaults", [](OptionsDialog&) {},
         [&](OptionsDialog& t) {
             EXPECT_TRUE(t.auth().moduleRadio()->isChecked());
             EXPECT_TRUE(t.auth().presharedRadio()->isChecked());
             EXPECT_FALSE(t.auth().reconnect()->isChecked());
             EXPECT_FALSE(t.misc().runAtLogOn()->isChecked());
             EXPECT_FALSE(t.log().serviceLog()->isChecked());
             EXPECT_FALSE(t.log().clientLog()->isChecked());
             EXPECT_EQ(t.log().logSize()->value(), 6);
             EXPECT_EQ(t.log().logPath()->text(), QString());
             EXPECT_FALSE(t.misc().tcpMssGroup()->isChecked());
             EXPECT_EQ(t.misc().tcpMssSize()->value(), 432);
             for (int r = 0; r < 3; ++r)
                 EXPECT_FALSE(t.misc().script(static_cast<MiscellaneousTab::Script>(r)).allow->isChecked());
         }},
        {"logSize 0 shows 6", [](OptionsDialog& t) { t.option("logSize", dword(0)); },
         [](OptionsDialog& t) { EXPECT_EQ(t.log().logSize()->value(), 6); }},
        {"logSize 25 shows 20", [](OptionsDialog& t) { t.option("logSize", dword(25)); },
         [](OptionsDialog& t) { EXPECT_EQ(t.log().logSize()->value(), 20); }},
        {"logSize 'x' shows 6", [](OptionsDialog& t) { t.option("logSize", sz("x")); },
         [](OptionsDialog& t) { EXPECT_EQ(t.log().logSize()->value(), 6); }},
        {"ReconnectType 'false' is true", [](OptionsDialog& t) { t.option("ReconnectType", sz("false")); },
         [](OptionsDialog& t) { EXPECT_TRUE(t.auth().reconnect()->isChecked()); }},
        {"ReconnectType '0'", [](OptionsDialog& t) { t.option("ReconnectType", sz("0")); },
         [](OptionsDialog& t) { EXPECT_FALSE(t.auth().reconnect()->isChecked()); }},
        {"ReconnectType ''", [](OptionsDialog& t) { t.option("ReconnectType", sz("")); },
         [](OptionsDialog& t) { EXPECT_FALSE(t.auth().reconnect()->isChecked()); }},
        {"client log ticked enables its widgets",
         [](OptionsDialog& t) {
             t.option("clientLog", dword(1));
             t.option("logPath", sz("/var/log/me.txt"));
         },
         [](OptionsDialog& t) {
             EXPECT_TRUE(t.log().logSize()->isEnabled());
             EXPECT_TRUE(t.log().logPath()->isEnabled());
             EXPECT_TRUE(t.log().logBrowse()->isEnabled());
             EXPECT_EQ(t.log().logPath()->text(), QStringLiteral("/var/log/me.txt"));
         }},
        {"TCP_MSS low 16 bits 512, upper bits set",
         [](OptionsDialog& t) {
             t.registry->setDword(RegistryRoot::LocalMachine, common::kServiceKey, "TCP_MSS",
                                  0x7FFF0000u | 512u);
         },
         [](OptionsDialog& t) {
             EXPECT_TRUE(t.misc().tcpMssGroup()->isChecked());
             EXPECT_EQ(t.misc().tcpMssSize()->value(), 512);
         }},
        {"TCP_MSS 100 shows 432",
         [](OptionsDialog& t) {
             t.registry->setDword(RegistryRoot::LocalMachine, common::kServiceKey, "TCP_MSS", 100);
         },
         [](OptionsDialog& t) { EXPECT_EQ(t.misc().tcpMssSize()->value(), 432); }},
        {"TCP_MSS 2000 shows 1460, the engine's highest",
         [](OptionsDialog& t) {
             t.registry->setDword(RegistryRoot::LocalMachine, common::kServiceKey, "TCP_MSS", 2000);
         },
         [](OptionsDialog& t) {
             EXPECT_TRUE(t.misc().tcpMssGroup()->isChecked());
             EXPECT_EQ(t.misc().tcpMssSize()->value(), 1460);
         }},
        {"scripts row by row",
         [](OptionsDialog& t) {
             t.put(kScriptsKey, "Allow_connectscript", dword(1));
             t.put(kScriptsKey, "Connectscript", sz("/opt/c.sh"));
             t.put(kScriptsKey, "Disconnectscript", sz("/opt/d.sh"));
         },
         [](OptionsDialog& t) {
             EXPECT_TRUE(t.misc().script(MiscellaneousTab::kConnect).allow->isChecked());
             EXPECT_EQ(t.misc().script(MiscellaneousTab::kConnect).path->text(), QStringLiteral("/opt/c.sh"));
             EXPECT_FALSE(t.misc().script(MiscellaneousTab::kDisconnect).allow->isChecked());
             EXPECT_EQ(t.misc().script(MiscellaneousTab::kDisconnect).path->text(),
                       QStringLiteral("/opt/d.sh"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        registry = std::make_shared<platform::MemoryRegistry>();
        platform::installProcessRegistry(registry);
        c.store(*this);
        dialog->readOptions();
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->tabs()->currentIndex(), 0);
        c.check(*this);
        dialog->hide();
    }

    // The login type follows AuthType alone.
    const struct {
        const char* loginType;
        const char* authType;
        Shown shown;
    } logins[] = {
        {"1", "0", moduleKey}, {"1", "4", usfKey},     {"0", "4", usfKey},     {"1", "7", moduleKey},
        {"2", "", moduleKey},  {"0", "1", moduleCert}, {"x", "1", moduleCert},
    };
    for (const auto& l : logins) {
        SCOPED_TRACE(std::string("LoginTypeTovi2 ") + l.loginType + ", AuthType " + l.authType);
        registry = std::make_shared<platform::MemoryRegistry>();
        platform::installProcessRegistry(registry);
        option("LoginTypeTovi2", sz(l.loginType));
        option("AuthType", sz(l.authType));
        dialog->readOptions();
        EXPECT_EQ(auth().moduleRadio()->isChecked(), l.shown.module);
        EXPECT_EQ(auth().usfRadio()->isChecked(), l.shown.usf);
        EXPECT_EQ(auth().presharedRadio()->isChecked(), l.shown.preshared);
        EXPECT_EQ(auth().certificateRadio()->isChecked(), l.shown.certificate);
        EXPECT_EQ(auth().certificateRadio()->isEnabled(), l.shown.certificateEnabled);
        EXPECT_EQ(auth().usfPath()->isEnabled(), l.shown.usfPathEnabled);
        EXPECT_EQ(auth().usfBrowse()->isEnabled(), l.shown.usfPathEnabled);
        dialog->hide();
    }
}

TEST_F(OptionsDialog, UsfAfterCertificateStoresTheFileLogin) {
    option("AuthType", sz("1"));
    dialog->readOptions();
    ASSERT_TRUE(auth().certificateRadio()->isChecked());
    press(auth().usfRadio());
    EXPECT_TRUE(auth().presharedRadio()->isChecked());
    EXPECT_FALSE(auth().certificateRadio()->isChecked());
    EXPECT_FALSE(auth().certificateRadio()->isEnabled());
    EXPECT_EQ(auth().usfPath()->placeholderText(), QStringLiteral("Enter User Security File path here..."));
    auth().usfPath()->setText(QString::fromStdString(usfFile.string()));
    ok();

    EXPECT_TRUE(notes.messages().isEmpty());
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(optionForm("AuthType"), "sz:4");
    EXPECT_EQ(optionForm("LoginTypeTovi2"), "dword:1");
    EXPECT_EQ(optionForm("ModuleLess"), "dword:1");
    EXPECT_EQ(optionForm("FilePath"), "sz:" + usfFile.string());
    EXPECT_EQ(optionForm("ReconnectType"), "dword:0");
    // The readers of the login and of the service take it as a file login.
    std::string message, path;
    EXPECT_TRUE(common::readModuleLessOption(message, path));
    EXPECT_EQ(path, usfFile.string());
    EXPECT_TRUE(moduleLessByText());

    // Back to the module: ModuleLess 0, the path still stored.
    dialog->readOptions();
    EXPECT_TRUE(auth().usfRadio()->isChecked());
    press(auth().moduleRadio());
    EXPECT_TRUE(auth().certificateRadio()->isEnabled());
    EXPECT_FALSE(auth().usfPath()->isEnabled());
    ok();
    EXPECT_EQ(optionForm("ModuleLess"), "dword:0");
    EXPECT_EQ(optionForm("AuthType"), "sz:0");
    EXPECT_EQ(optionForm("FilePath"), "sz:" + usfFile.string());
    EXPECT_FALSE(common::readModuleLessOption(message, path));
    EXPECT_FALSE(moduleLessByText());
}

TEST_F(OptionsDialog, BadFilePathIsRefusedAndNothingWritten) {
    const struct {
        const char* what;
        QString path;
        const char* title;
        const char* text;
    } cases[] = {
        {"empty", QString(), "Empty Path", "Please specify the User Security File path."},
        {"missing", QString::fromStdString((dir / "none.usf").string()), "Invalid Path",
         "Please specify a valid User Security File path."},
        {"a folder", QString::fromStdString(dir.path().string()), "Invalid Path",
         "Please specify a valid User Security File path."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedNotifier boxes;
        dialog->readOptions();
        misc().runAtLogOn()->setChecked(true);
        press(auth().usfRadio());
        auth().usfPath()->setText(c.path);
        ok();
        ASSERT_EQ(boxes.messages().size(), 1);
        EXPECT_EQ(boxes.messages()[0].message.kind, ui::MessageKind::Critical);
        EXPECT_EQ(boxes.messages()[0].message.title, QString::fromLatin1(c.title));
        EXPECT_EQ(boxes.messages()[0].message.text, QString::fromLatin1(c.text));
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(auth().usfPath()->text(), c.path);
        EXPECT_FALSE(registry->values(RegistryRoot::CurrentUser, kOptionsKey));
        EXPECT_FALSE(fs::exists(autostart));
        dialog->hide();
    }
}

TEST_F(OptionsDialog, ClientLogAndScriptRowsWriteOnlyWhatTheyHold) {
    const auto seed = [this] {
        option("logSize", dword(9));
        option("logPath", sz("/old/log.txt"));
        put(kScriptsKey, "Allow_connectscript", dword(1));
        put(kScriptsKey, "Connectscript", sz("/old/connect.sh"));
    };
    const struct {
        const char* what;
        bool clientLog;
        QString logPath;
        const char* clientLogForm;
        const char* logSizeForm;
        const char* logPathForm;
    } cases[] = {
        {"ticked with a path", true, QStringLiteral("/new/log.txt"), "dword:1", "dword:11",
         "sz:/new/log.txt"},
        {"ticked without a path", true, QString(), "absent", "dword:9", "sz:/old/log.txt"},
        {"unticked", false, QStringLiteral("/new/log.txt"), "dword:0", "dword:9", "sz:/old/log.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        registry = std::make_shared<platform::MemoryRegistry>();
        platform::installProcessRegistry(registry);
        seed();
        dialog->readOptions();
        log().clientLog()->setChecked(c.clientLog);
        log().logSize()->setValue(11);
        log().logPath()->setText(c.logPath);
        // The connect row emptied, the disconnect row filled and unticked.
        misc().script(MiscellaneousTab::kConnect).path->clear();
        misc().script(MiscellaneousTab::kDisconnect).path->setText(QStringLiteral("/new/down.sh"));
        ok();
        EXPECT_EQ(optionForm("clientLog"), c.clientLogForm);
        EXPECT_EQ(optionForm("logSize"), c.logSizeForm);
        EXPECT_EQ(optionForm("logPath"), c.logPathForm);
        EXPECT_EQ(form(kScriptsKey, "Allow_connectscript"), "dword:1");
        EXPECT_EQ(form(kScriptsKey, "Connectscript"), "sz:/old/connect.sh");
        EXPECT_EQ(form(kScriptsKey, "Allow_disconnectscript"), "dword:0");
        EXPECT_EQ(form(kScriptsKey, "Disconnectscript"), "sz:/new/down.sh");
        EXPECT_EQ(form(kScriptsKey, "Preconnectscript"), "absent");
        EXPECT_EQ(optionForm("LogEnable"), "dword:0");
    }
    // The session's script reader sees the flags the dialog wrote.
    EXPECT_TRUE(scriptAllowed(keys::kAllowConnectScript));
    EXPECT_FALSE(scriptAllowed(keys::kAllowDisconnectScript));
}

TEST_F(OptionsDialog, LogOnEntryFollowsTheBox) {
    const fs::path entry = autostart / autostartEntryName();
    dialog->readOptions();
    misc().runAtLogOn()->setChecked(true);
    ok();
    EXPECT_EQ(optionForm("LoginToWindows"), "dword:1");
    ASSERT_TRUE(fs::is_regular_file(entry));
    std::ifstream in(entry);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Exec=" + *desktopExecValue(program.string()) + "\n"), std::string::npos) << text;

    dialog->readOptions();
    EXPECT_TRUE(misc().runAtLogOn()->isChecked());
    misc().runAtLogOn()->setChecked(false);
    ok();
    EXPECT_EQ(optionForm("LoginToWindows"), "dword:0");
    EXPECT_FALSE(fs::exists(entry));
    dialog->readOptions();
    ok();  // removing an absent entry is no error
    EXPECT_FALSE(fs::exists(entry));

    // A program that is not there leaves the entry as it was.
    fs::remove(program);
    dialog->readOptions();
    misc().runAtLogOn()->setChecked(true);
    ok();
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(OptionsDialog, TcpMssInTheMachineRoot) {
    // Ticked: a DWORD the engine reads.
    dialog->readOptions();
    misc().tcpMssGroup()->setChecked(true);
    misc().tcpMssSize()->setValue(1360);
    ok();
    EXPECT_EQ(tcpMss(), 1360u);
    EXPECT_TRUE(notes.messages().isEmpty());

    // Unticked: only the value goes.
    registry->setDword(RegistryRoot::LocalMachine, common::kServiceKey, "CPU_NO", 4);
    dialog->readOptions();
    EXPECT_TRUE(misc().tcpMssGroup()->isChecked());
    EXPECT_EQ(misc().tcpMssSize()->value(), 1360);
    misc().tcpMssGroup()->setChecked(false);
    ok();
    EXPECT_FALSE(tcpMss());
    EXPECT_EQ(registry->dword(RegistryRoot::LocalMachine, common::kServiceKey, "CPU_NO"), 4u);
    dialog->readOptions();
    EXPECT_FALSE(misc().tcpMssGroup()->isChecked());
    dialog->hide();
}

TEST_F(OptionsDialog, TcpMssRefusedWithoutWriteAccess) {
    registry->setWritable(RegistryRoot::LocalMachine, false);
    dialog->readOptions();
    misc().tcpMssGroup()->setChecked(true);
    ASSERT_EQ(notes.messages().size(), 1);
    EXPECT_EQ(notes.messages()[0].message.kind, ui::MessageKind::Critical);
    EXPECT_EQ(notes.messages()[0].message.title, QStringLiteral("Access denied"));
    EXPECT_EQ(
        notes.messages()[0].message.text,
        QStringLiteral(
            "You do not have enough permission to change this field.\nPlease contact the administrator."));
    EXPECT_FALSE(misc().tcpMssGroup()->isChecked());
    // Asking created nothing.
    EXPECT_FALSE(registry->values(RegistryRoot::LocalMachine, common::kServiceKey));
    EXPECT_FALSE(registry->values(RegistryRoot::LocalMachine, "SYSTEM"));

    // A stored value on such a store: the opening asks once and unticks.
    registry->setDword(RegistryRoot::LocalMachine, common::kServiceKey, "TCP_MSS", 1400);
    dialog->readOptions();
    EXPECT_EQ(notes.messages().size(), 2);
    EXPECT_FALSE(misc().tcpMssGroup()->isChecked());
    dialog->hide();
}

TEST_F(OptionsDialog, StylePreviewCancelAndOk) {
    QComboBox* styles = dialog->appearanceTab()->styles();
    if (styles->count() < 2) GTEST_SKIP() << "one style only";
    const auto current = [] { return QApplication::style()->objectName(); };
    // Store the first style, pick another.
    const QString stored = styles->itemText(0), picked = styles->itemText(1);
    option("Style", sz(stored.toStdString()));
    dialog->readOptions();
    EXPECT_EQ(styles->currentText(), stored);
    EXPECT_EQ(current().compare(stored, Qt::CaseInsensitive), 0) << current().toStdString();
    styles->setCurrentIndex(1);
    EXPECT_EQ(current().compare(picked, Qt::CaseInsensitive), 0) << "applied at once";
    cancel();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(current().compare(stored, Qt::CaseInsensitive), 0) << "Cancel restores";
    EXPECT_EQ(optionForm("Style"), "sz:" + stored.toStdString());

    // Escape cancels the same way.
    dialog->readOptions();
    styles->setCurrentIndex(1);
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(current().compare(stored, Qt::CaseInsensitive), 0) << "Escape restores";

    dialog->readOptions();
    styles->setCurrentIndex(1);
    ok();
    EXPECT_EQ(optionForm("Style"), "sz:" + picked.toStdString());
    EXPECT_EQ(current().compare(picked, Qt::CaseInsensitive), 0);
}

// The default, and a stored name in another case than the toolkit's key,
// select the installed entry and put it in force.
TEST_F(OptionsDialog, StoredStyleMatchesTheKeyInAnyCase) {
    QComboBox* styles = dialog->appearanceTab()->styles();
    const int fusion = styles->findText(QStringLiteral("Fusion"));
    if (fusion < 0) GTEST_SKIP() << "no Fusion style";
    option("Style", sz("FUSION"));
    dialog->readOptions();
    EXPECT_EQ(styles->currentIndex(), fusion);
    EXPECT_EQ(QApplication::style()->objectName(), QStringLiteral("fusion"));
    dialog->hide();

    const int plastique = styles->findText(QStringLiteral("Plastique"), Qt::MatchFixedString);
    if (plastique < 0) GTEST_SKIP() << "the Plastique plugin is not installed";
    registry->deleteValue(RegistryRoot::CurrentUser, kOptionsKey, "Style");
    dialog->readOptions();
    EXPECT_EQ(styles->currentIndex(), plastique);
    EXPECT_EQ(QApplication::style()->objectName().compare(QStringLiteral("Plastique"), Qt::CaseInsensitive),
              0);
    dialog->hide();
}

TEST_F(OptionsDialog, MissingDefaultStyleSelectsNothing) {
    QComboBox* styles = dialog->appearanceTab()->styles();
    // As without the Plastique plugin.
    for (int i = styles->findText(QStringLiteral("Plastique"), Qt::MatchFixedString); i >= 0;
         i = styles->findText(QStringLiteral("Plastique"), Qt::MatchFixedString))
        styles->removeItem(i);
    ASSERT_GE(styles->count(), 1);
    const QString before = QApplication::style()->objectName();
    dialog->readOptions();
    EXPECT_EQ(styles->currentIndex(), -1);
    EXPECT_EQ(QApplication::style()->objectName(), before);
    // A style picked and cancelled does not outlive the dialog.
    int other = -1;
    for (int i = 0; i < styles->count() && other < 0; ++i)
        if (styles->itemText(i).compare(before, Qt::CaseInsensitive) != 0) other = i;
    if (other < 0) GTEST_SKIP() << "no second style to pick";
    styles->setCurrentIndex(other);
    EXPECT_NE(QApplication::style()->objectName().compare(before, Qt::CaseInsensitive), 0);
    cancel();
    EXPECT_EQ(QApplication::style()->objectName().compare(before, Qt::CaseInsensitive), 0);
    EXPECT_EQ(styles->currentIndex(), -1);
}

}  // namespace
}  // namespace corvan::client::settings
