// The program's own set of settings, diagnostics and policy-editor dialogs
// in a real main window (on a scripted session core): each wiring row the
// set makes, its sender's signal emitted or its action triggered, and the
// real receiver dialog acting. Signals the token library or the session
// raise on their own threads are emitted from a worker thread.
#include "client/gui/program_dialogs.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QThread>
#include <QTreeWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/core/settings/registry_settings.h"
#include "client/core/tests/zone_test_support.h"
#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/policy_editor/modern/modern_policies_tab.h"
#include "client/settings/diagnostics/diagnostics_dialog.h"
#include "client/settings/diagnostics/tech_report_dialog.h"
#include "client/settings/options/access_control.h"
#include "client/settings/options/options_dialog.h"
#include "client/settings/options/options_tabs.h"
#include "client/gui/tests/network_settings_probe.h"
#include "client/settings/tests/network_module.h"
#include "client/ui/tests/window_fixture.h"
#include "client/ui/widgets/dlg_enter_pin.h"
#include "crypto/crlib.h"
#include "policy/tests/fake_token_login.h"
#include "policy/token_policy_db.h"
#include "testsupport/private_instance.h"
#include "token/memory_map.h"

namespace corvan::gui {
namespace {

using client::diagnostics::GDlgDiagnostics;
using client::diagnostics::GDlgTechReport;
using client::settings::AccessControl;
using client::settings::GDlgOptions;
using policy_editor::DlgModernPolicy;
using Dialog = ui::WindowDialogs::Dialog;
namespace keys = client::settings::keys;

void initCryptoLibrary() {
    crypto::CryptoHandle* probe = nullptr;
    if (crypto::crlib_create_handle(&probe, "md5") == crypto::CRLIB_NOT_INITIALISED) crypto::crlib_init();
    crypto::crlib_remove_handle(probe);
}

// A signal the token library or the session raises on a thread of its own.
void fromWorker(const std::function<void()>& emitIt) {
    std::unique_ptr<QThread> worker(QThread::create(emitIt));
    worker->start();
    worker->wait();
}

class ProgramDialogsWiring : public ui::testing::WindowFixture {
protected:
    void SetUp() override {
        WindowFixture::SetUp();
        // The shipped configuration (the policy files' envelope password,
        // the converter's access code) and a program folder of the test's.
        conf_ = std::make_unique<corvan::testing::ScopedEnv>("CORVAN_CONF", CORVAN_SHIPPED_CONF);
        programDir_ = std::make_unique<corvan::testing::ScopedEnv>("CORVAN_DATA_DIR", programFolder_.path().c_str());
        initCryptoLibrary();
        client::settings::RegistrySettings().writeValue(keys::kClientOptions, keys::kModuleLess, 0);
        window_ = std::make_unique<ui::GClientBase>(ui::ScriptedCore::factory(), programDialogsFactory());
        window_->overrideTrayAvailable(false);
        window_->setStuckSessionExit([] { ADD_FAILURE() << "no session ran"; });
    }
    void TearDown() override {
        WindowFixture::TearDown();
        programDir_.reset();
        conf_.reset();
    }

    ProgramDialogs& set() { return *dynamic_cast<ProgramDialogs*>(window().dialogs()); }
    template <class T>
    T* dialog(Dialog which) {
        return qobject_cast<T*>(set().dialog(which));
    }
    QStringList boxTexts() const {
        QStringList texts;
        for (const auto& m : notifier_.messages()) texts << m.message.text;
        return texts;
    }

    // Dialogs shown on the offscreen platform.
    ui::testbench::ExpectQtWarnings sizeHints_{QStringLiteral("propagateSizeHints")};
    corvan::testing::TempFolder programFolder_{"corvan-program-dialogs"};
    std::unique_ptr<corvan::testing::ScopedEnv> conf_, programDir_;
};

TEST_F(ProgramDialogsWiring, EveryDialogIsAHiddenChildOfTheWindow) {
    ui::GClientBase& w = window();
    ProgramDialogs& dialogs = set();
    ASSERT_EQ(w.dialogs(), &dialogs);
    const std::vector<std::pair<Dialog, const char*>> classes{
        {Dialog::kNetworkSettings, "corvan::client::settings::GClientDlgSetting"},
        {Dialog::kOptions, "corvan::client::settings::GDlgOptions"},
        {Dialog::kTechReport, "corvan::client::diagnostics::GDlgTechReport"},
        {Dialog::kDiagnostics, "corvan::client::diagnostics::GDlgDiagnostics"},
        {Dialog::kModuleConvertor, "corvan::client::settings::GDlgModuleConvertor"},
        {Dialog::kModernPolicy, "corvan::policy_editor::DlgModernPolicy"},
        {Dialog::kAccessControl, "corvan::client::settings::AccessControl"},
    };
    for (const auto& [which, className] : classes) {
        QWidget* widget = dialogs.dialog(which);
        ASSERT_NE(widget, nullptr) << className;
        EXPECT_STREQ(widget->metaObject()->className(), className);
        EXPECT_EQ(widget->parentWidget(), &w) << className;
        EXPECT_FALSE(widget->isVisible()) << className;
    }
    EXPECT_TRUE(notifier_.messages().isEmpty());
}

// The rows whose sender is one of the window's actions: trigger it, see the
// dialog act.
TEST_F(ProgramDialogsWiring, ActionRows) {
    ui::GClientBase& w = window();
    QWidget* convertor = set().dialog(Dialog::kModuleConvertor);
    auto* options = dialog<GDlgOptions>(Dialog::kOptions);
    auto* report = dialog<GDlgTechReport>(Dialog::kTechReport);
    auto* diagnostics = dialog<GDlgDiagnostics>(Dialog::kDiagnostics);
    auto* access = dialog<AccessControl>(Dialog::kAccessControl);
    const auto setOption = [](const char* key, const client::settings::SettingValue& value) {
        client::settings::RegistrySettings().writeValue(keys::kClientOptions, key, value);
    };
    struct Case {
        const char* row;
        std::function<void()> before;
        QAction* action;
        std::function<bool()> acted;
        QStringList boxes;
    };
    const std::vector<Case> cases{
        {"6: the converter opens on a token", [] {}, w.moduleConvertorAct, [&] { return convertor->isVisible(); }, {}},
        {"6: the converter refuses a User Security File",
         [&] {
             convertor->close();
             setOption(keys::kModuleLess, 1);
         },
         w.moduleConvertorAct, [&] { return !convertor->isVisible(); },
         {QStringLiteral("Selected module type is USF\nAnd can not be continue.")}},
        {"29: the options open on the stored options",
         [&] {
             setOption(keys::kModuleLess, 0);
             setOption(keys::kLogSize, 9);
         },
         w.optionsAct, [&] { return options->isVisible() && options->logTab()->logSize()->value() == 9; }, {}},
        {"34: the technical report opens", [] {}, w.techReportAct, [&] { return report->isVisible(); }, {}},
        {"35: the diagnostics open with every row unknown", [] {}, w.diagnoseAct,
         [&] {
             return diagnostics->isVisible() &&
                    diagnostics->picture(GDlgDiagnostics::kServerRow)->toolTip() ==
                        QStringLiteral("Sent: 0b Received: 0b");
         },
         {}},
        // Outside a session the server granted no rules: the view warns and
        // stays closed (the end-to-end login run shows it filled).
        {"36: the access rights view reads the session's rules",
         [&] { w.serverAccessPoliciesAct->setEnabled(true); }, w.serverAccessPoliciesAct,
         [&] { return !access->isVisible(); },
         {QStringLiteral("You might not have permission to use organization servers.")}},
    };
    for (const Case& c : cases) {
        c.before();
        const qsizetype boxesBefore = notifier_.messages().size();
        c.action->trigger();
        EXPECT_TRUE(c.acted()) << c.row;
        EXPECT_EQ(boxTexts().mid(boxesBefore).join('|').toStdString(), c.boxes.join('|').toStdString()) << c.row;
    }
}

// Rows 24 and 26: the PIN dialog hands a token out for the network settings,
// which open on it, zone creation locked for a manager module; row 37: the
// token library reports the token removed, on its own thread, and the
// settings close.
TEST_F(ProgramDialogsWiring, PinDialogRowsAndTheRemovalOfTheToken) {
    ui::GClientBase& w = window();
    QWidget* settings = set().dialog(Dialog::kNetworkSettings);
    ui::GDlgEnterPIN* pin = w.enterPinDialog();
    using namespace client::settings::testing_support;
    using Space = client::settings::testutil::NetworkModule::Space;
    client::settings::testutil::NetworkModule module(token::kKindTovi2);
    const Bytes zones = zoneTable({zone(1, "Office", 4242, 0x01)});
    const Bytes servers = serverTable({server(1, "10.1.2.3")});
    module.put(Space::Free, token::kMemZoneTable, zones.data(), zones.size());
    module.put(Space::User, token::kMemServerTable, servers.data(), servers.size());

    struct Case {
        bool manager;
    };
    for (const Case c : {Case{true}, Case{false}}) {
        SCOPED_TRACE(c.manager ? "manager module" : "user module");
        pin->QDialog::show();
        Q_EMIT pin->adminLoginSIG(c.manager);
        Q_EMIT pin->toviLogined(&module);
        ASSERT_TRUE(settings->isVisible()) << boxTexts().join('\n').toStdString();
        EXPECT_FALSE(pin->isVisible());
        ASSERT_EQ(testing::networkTree(settings)->topLevelItemCount(), 1);
        EXPECT_EQ(testing::networkTree(settings)->topLevelItem(0)->text(0), QStringLiteral("Zone.1"));
        EXPECT_EQ(testing::networkTree(settings)->topLevelItem(0)->text(1), QStringLiteral("Office"));
        EXPECT_EQ(testing::newZoneButton(settings)->isEnabled(), !c.manager);

        // The removal notification the dialog registered on the token.
        ASSERT_NE(module.notify, nullptr);
        fromWorker([&] { module.notify(0, module.notifyContext); });
        QTRY_VERIFY_WITH_TIMEOUT(!settings->isVisible(), 5000);
    }
    EXPECT_TRUE(notifier_.messages().isEmpty()) << boxTexts().join('\n').toStdString();
}

// Rows 40 to 42: the Modern Policies action outside a session asks for the
// PIN for the policy dialog; the PIN dialog's login opens the policy dialog
// on it; once the core reports a login, the action opens the dialog at once
// on the session's login object.
TEST_F(ProgramDialogsWiring, ModernPolicyRows) {
    ui::GClientBase& w = window();
    ui::ScriptedCore& c = core();
    auto* policies = dialog<DlgModernPolicy>(Dialog::kModernPolicy);
    ui::GDlgEnterPIN* pin = w.enterPinDialog();

    fromWorker([&] { Q_EMIT c.changeLoginStatusSig(false); });
    QTRY_VERIFY_WITH_TIMEOUT(!policies->loggedIn(), 5000);
    w.modernPolicyAct->trigger();
    EXPECT_TRUE(pin->isVisible());
    EXPECT_EQ(pin->callerMode(), 1u);
    EXPECT_FALSE(policies->isVisible());

    // The token the PIN opened, with one user policy stored.
    auto shared = std::make_shared<policy::testutil::FakeTokenLogin>(token::kKindTovi3);
    policy::testutil::FakeTokenLogin& token = *shared;
    {
        policy::PolicyPublicStruct record;
        record.ID = 1;
        record.UserServerType = 1;
        record.PolicyType = policy::kPolicyFirewall;
        record.ApplyTime = 1;
        record.Enablity = 1;
        record.PolicyOrder = 1;
        policy::setText(record.Name, "stored");
        record.sourceTunnelType = policy::kEndUser;
        policy::setText(record.sourceTunnelValue, "Me");
        record.DestinationTunnelType = policy::kEndHost;
        policy::setText(record.DestinationTunnelValue, "3232235876");
        record.DirectionType = 7;
        record.ProtocolType = 6;
        policy::setText(record.DestinationPrt, "443");
        policy::TokenPolicyDb db(&token);
        ASSERT_TRUE(db.writePolicies(1, 1, {record})) << db.lastError();
    }
    pin->hide();
    Q_EMIT pin->showDlgModernPolicy(&token);
    ASSERT_TRUE(policies->isVisible());
    EXPECT_EQ(policies->login(), &token);
    EXPECT_FALSE(policies->loggedIn());
    EXPECT_FALSE(policies->policyList()->tree()->findItems(QStringLiteral("stored"),
                                                           Qt::MatchExactly | Qt::MatchRecursive, 0).isEmpty());
    policies->onCancel();
    EXPECT_FALSE(policies->isVisible());
    EXPECT_EQ(policies->policyManager(), nullptr);
    EXPECT_TRUE(notifier_.messages().isEmpty()) << boxTexts().join('\n').toStdString();

    // Logged in (the core's signal from the session thread): the action
    // opens the dialog on the session's login object, no PIN asked.
    w.setLoginObject(shared);
    fromWorker([&] { Q_EMIT c.changeLoginStatusSig(true); });
    QTRY_VERIFY_WITH_TIMEOUT(policies->loggedIn(), 5000);
    w.modernPolicyAct->trigger();
    EXPECT_FALSE(pin->isVisible());
    EXPECT_TRUE(policies->isVisible());
    EXPECT_EQ(policies->login(), &token);
    policies->onCancel();
    EXPECT_TRUE(notifier_.messages().isEmpty()) << boxTexts().join('\n').toStdString();
}

}  // namespace
}  // namespace corvan::gui
