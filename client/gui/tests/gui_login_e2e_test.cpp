// The GUI client end to end, logging in with a simulated Tovi3 card, then
// with a User Security File made by corvan-usf, in one process. Each run
// logs in, waits for the connected tray picture and the configuration's log
// lines, logs out, and scans the client's and the service's logs for the PIN
// and the key bytes.
#include "client/gui/tests/gui_e2e_fixture.h"

namespace corvan::ui::e2e {
namespace {

TEST_F(GuiLoginEndToEnd, Tovi3LoginConnectsAndLogsOut) {
    ASSERT_TRUE(in().attachCard());
    const std::string log = loginAndLogout("e2e-tovi3", in().card.userPin, [](GClientDlgLogin& dialog, GClientBase& window) {
        ASSERT_EQ(window.loginType.load()->GetType(), token::kKindTovi3);
        EXPECT_FALSE(dialog.usfMode());
        EXPECT_EQ(dialog.moduleCombo()->count(), 1);
        EXPECT_EQ(dialog.zoneCombo()->currentText(), QStringLiteral("Zone.1  Office"));
    }, [this](GClientBase& window) {
        // The server lets this user view its access policies: the view
        // opens on the session's rules.
        ASSERT_TRUE(window.serverAccessPoliciesAct->isEnabled());
        window.serverAccessPoliciesAct->trigger();
        client::settings::AccessControl* view = window.findChild<client::settings::AccessControl*>();
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(pumpUntil([&] { return view->isVisible(); }));
        EXPECT_GT(view->table()->rowCount(), 0);
        shoot(*view, "e2e-tovi3-3-access-rights");
        view->close();
    });
    EXPECT_NE(in().serverOutput().find("client logged in"), std::string::npos) << in().serverOutput();
    expectNoSecrets(in().card.userPin, in().zoneKey, in().root / "session-keys");
}

// The same process logs in again, now from a User Security File made by
// corvan-usf, against a server that holds the file's key. A new file holds
// an empty user policy list and names no engine port: the session takes the
// default port, not the card's from the run before.
TEST_F(GuiLoginEndToEnd, UsfLoginAfterTheTokenLoginInTheSameProcess) {
    std::array<std::uint8_t, 32> key{};
    std::mt19937_64 rng(std::random_device{}());
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    const auto keyFile = in().root / "usf-key";
    {
        std::ofstream out(keyFile);
        ::chmod(keyFile.c_str(), 0600);
        out << hex(key.data(), key.size()) << "\n";
    }
    const std::string port = in().startServer("usf", {"--key-file", keyFile.string(), "--policy", "--server-info",
                                                      "--keepalive", "1000", "--keys-file",
                                                      (in().root / "usf-session-keys").string()});
    ASSERT_FALSE(port.empty()) << in().serverOutput("usf");
    corvan::testing::ScopedEnv serverPort("CORVAN_SERVER_PORT", port.c_str());

    const std::string pin = std::to_string(20000000 + rng() % 79999999);
    const std::string file = (in().root / "user.usf").string();
    const auto made = corvan::testing::runChild({CORVAN_USF_TOOL, "--out", file, "--zone", "1", "--zone-name", "Office",
                                                 "--server", "127.0.0.1", "--key-file", keyFile.string(),
                                                 "--module-name", "E2E"},
                                                pin + "\n");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    platform::Registry& registry = platform::processRegistry();
    registry.setDword(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "ModuleLess", 1);
    registry.setString(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "FilePath", file);

    const std::string log = loginAndLogout(
        "e2e-usf", pin,
        [](GClientDlgLogin& dialog, GClientBase& window) {
            ASSERT_EQ(window.loginType.load()->GetType(), token::kKindUSF);
            EXPECT_TRUE(dialog.usfMode());
        },
        {},
        [this, &file](GClientBase& window) {
            // Network Settings on the file road: the settings dialog opens
            // on the file itself, no PIN is asked.
            auto* dialogs = dynamic_cast<gui::ProgramDialogs*>(window.dialogs());
            ASSERT_NE(dialogs, nullptr);
            QWidget* settings = dialogs->dialog(WindowDialogs::Dialog::kNetworkSettings);
            ASSERT_NE(settings, nullptr);
            window.settingAct->trigger();
            ASSERT_TRUE(pumpUntil([&] { return settings->isVisible(); }));
            EXPECT_FALSE(window.enterPinDialog()->isVisible());
            ASSERT_EQ(window.loginType.load()->GetType(), token::kKindUSF);
            shoot(*settings, "e2e-usf-5-network-settings");
            settings->close();
            EXPECT_TRUE(std::filesystem::exists(file));
        });
    registry.setDword(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "ModuleLess", 0);
    // The file's user policy list is there and empty.
    EXPECT_NE(log.find("Reading user module policies ... Done.[Count:0]"), std::string::npos) << log;
    // The service publishes the card's port or its own again by now (its
    // engine restarts after the logout): the session sends the default port
    // or nothing, never the card's.
    EXPECT_EQ(log.find("Updating GIPS UDP Port to " + std::to_string(kCardEnginePort) + "."), std::string::npos) << log;
    const auto update = log.find("Updating GIPS UDP Port to ");
    if (update != std::string::npos) {
        EXPECT_EQ(log.compare(update, 30, "Updating GIPS UDP Port to 999."), 0) << log;
    }
    EXPECT_NE(in().serverOutput("usf").find("client logged in"), std::string::npos) << in().serverOutput("usf");
    expectNoSecrets(pin, key, in().root / "usf-session-keys");
}

}  // namespace
}  // namespace corvan::ui::e2e
