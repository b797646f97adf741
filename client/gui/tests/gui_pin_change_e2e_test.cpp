// The GUI client end to end, a server forcing a PIN change: the login with
// the simulated Tovi3 card's PIN is answered by the server's demand for a
// new PIN, the PIN change dialog opens, the user types the old PIN and a new
// one twice, and the card takes the new PIN. A login before the change
// stops at the card's forced-change flag; the login after it, against a
// server that does not force a change, connects with the new PIN.
#include <QRadioButton>

#include "client/gui/tests/change_pin_fields.h"
#include "client/gui/tests/gui_e2e_fixture.h"
#include "client/ui/widgets/dlg_change_pin.h"

namespace corvan::ui::e2e {
namespace {

// The red log line of a login the card's forced-change flag stops.
constexpr const char* kForcedChangeText = "Manager forced you to change your PIN.";

const std::uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// The instance's own "tovi3" simulator does not force a change; the test
// starts a second one, with the same zone key, that does.
class GuiPinChangeEndToEnd : public GuiLoginEndToEnd {
protected:
    // Type `pin` into the login dialog the Login action opens and press
    // Login.
    void login(GClientBase& window, const std::string& pin, const std::string& shot) {
        ASSERT_TRUE(window.loginAct->isEnabled());
        window.loginAct->trigger();
        GClientDlgLogin* dialog = window.loginDialog();
        ASSERT_TRUE(pumpUntil([&] { return dialog->isVisible(); }));
        ASSERT_EQ(dialog->moduleCombo()->count(), 1);
        dialog->pinField()->clear();
        QTest::keyClicks(dialog->pinField(), QString::fromStdString(pin));
        shoot(*dialog, shot);
        QTest::mouseClick(dialog->loginButton(), Qt::LeftButton);
    }
    // The boxes shown from the `from`th on, one "title: text" a line.
    static std::string boxes(const testbench::ScriptedNotifier& notifier, int from) {
        std::string texts;
        for (int i = from; i < notifier.messages().size(); ++i) {
            const Message& m = notifier.messages()[i].message;
            texts += (m.title + QStringLiteral(": ") + m.text).toStdString() + "\n";
        }
        return texts;
    }
};

TEST_F(GuiPinChangeEndToEnd, ForcedPinChangeThenLoginWithTheNewPin) {
    ASSERT_TRUE(in().attachCard());
    const std::string oldPin = in().card.userPin;
    std::mt19937_64 rng(std::random_device{}());
    // Letters and digits, so that no log line holds it by chance.
    const std::string newPin = "Np" + std::to_string(30000000 + rng() % 69999999);
    const std::string notice = "Your PIN has expired: choose a new one.";
    const std::string port = in().startServer(
        "forced", {"--key-file", (in().root / "zone-key").string(), "--cipher", "tovi3", "--user-management", "0x01",
                   "--user-management-text", notice, "--keys-file", (in().root / "forced-session-keys").string()});
    ASSERT_FALSE(port.empty()) << in().serverOutput("forced");
    auto forcedServer = std::make_unique<corvan::testing::ScopedEnv>("CORVAN_SERVER_PORT", port.c_str());

    const std::size_t logStart = clientLog().size();
    const auto runLog = [&] { return clientLog().substr(logStart); };
    const auto logged = [&](const std::string& line) { return runLog().find(line) != std::string::npos; };
    testbench::ScriptedNotifier notifier;
    auto window = openWindow();
    ASSERT_FALSE(window->closeRequested()) << runLog();
    shoot(*window, "e2e-pin-change-1-started");

    // The login with the card's PIN: the server logs the user in, then
    // demands a new PIN; the session ends and the PIN change dialog opens.
    ASSERT_NO_FATAL_FAILURE(login(*window, oldPin, "e2e-pin-change-2-login-dialog"));
    DlgChangePIN* change = window->changePinDialog();
    ASSERT_TRUE(pumpUntil([&] {
        return change->isVisible() && logged(notice) && !window->sessionCore().sessionRunning();
    })) << runLog() << "\n--- server\n" << in().serverOutput("forced");
    EXPECT_NE(in().serverOutput("forced").find("client logged in"), std::string::npos) << in().serverOutput("forced");
    EXPECT_FALSE(logged("Corvan system is ready.")) << runLog();
    // The session has ended: the failed picture, not the connecting cycle.
    EXPECT_TRUE(pumpUntil([&] {
        return window->trayPicture() == QLatin1String(kFailedPicture) && showsPicture(*window, kViewFailed);
    })) << window->trayPicture().toStdString();
    EXPECT_TRUE(window->loginAct->isEnabled());
    shoot(*window, "e2e-pin-change-3-forced");

    // The user cancels and tries again, now against the server that forces
    // nothing: the card still carries the server's demand, so the client
    // stops before it connects and opens the dialog again.
    QTest::mouseClick(change->cancelButton(), Qt::LeftButton);
    ASSERT_FALSE(change->isVisible());
    forcedServer.reset();
    const std::size_t loginsBefore = countOf(in().serverOutput(), "client logged in");
    ASSERT_NO_FATAL_FAILURE(login(*window, oldPin, "e2e-pin-change-4-login-again"));
    ASSERT_TRUE(pumpUntil([&] {
        return change->isVisible() && !window->sessionCore().sessionRunning() && logged(kForcedChangeText);
    })) << "dialog shown " << change->isVisible() << ", session running " << window->sessionCore().sessionRunning()
        << "\n" << runLog();
    EXPECT_EQ(boxes(notifier, 0), "");
    EXPECT_EQ(countOf(in().serverOutput(), "client logged in"), loginsBefore) << in().serverOutput();
    EXPECT_FALSE(logged("Corvan system is ready.")) << runLog();
    EXPECT_TRUE(pumpUntil([&] {
        return window->trayPicture() == QLatin1String(kFailedPicture) && showsPicture(*window, kViewFailed);
    })) << window->trayPicture().toStdString();
    shoot(*window, "e2e-pin-change-5-stopped-by-the-card");

    // The old PIN, the new one twice: the card takes it.
    EXPECT_TRUE(change->changePinRadio()->isChecked());
    const ChangePinFields fields = changePinFields(*change);
    QTest::keyClicks(fields.first, QString::fromStdString(oldPin));
    QTest::keyClicks(fields.fresh, QString::fromStdString(newPin));
    QTest::keyClicks(fields.confirm, QString::fromStdString(newPin));
    shoot(*change, "e2e-pin-change-6-change-dialog");
    const int boxesBefore = static_cast<int>(notifier.messages().size());
    QTest::mouseClick(change->okButton(), Qt::LeftButton);
    EXPECT_EQ(boxes(notifier, boxesBefore), "Info: PIN changed successfully.\n");
    EXPECT_FALSE(change->isVisible());

    // On the card: the old PIN is refused, the new one verifies, the
    // forced-change flag is clear.
    {
        token::LoginTypeTovi3 card;
        ASSERT_EQ(card.OpenDevice(0), 0);
        EXPECT_NE(card.VerifyUserPIN(bytesOf(oldPin), static_cast<int>(oldPin.size())), 0);
        EXPECT_EQ(card.VerifyUserPIN(bytesOf(newPin), static_cast<int>(newPin.size())), 0);
        std::uint8_t forced = 0xEE;
        EXPECT_EQ(card.ReadMemory(token::kMemForcePinChange, 1, &forced), 0);
        EXPECT_EQ(forced, 0);
        card.CloseDevice();
    }

    // The next login, in the same window, to the server that forces
    // nothing: the new PIN connects.
    const std::size_t keepalivesBefore = countOf(in().serverOutput(), "answered");
    const std::size_t secondStart = runLog().size();
    const auto loggedSince = [&](const std::string& line) {
        return runLog().find(line, secondStart) != std::string::npos;
    };
    ASSERT_NO_FATAL_FAILURE(login(*window, newPin, "e2e-pin-change-7-login-new-pin"));
    EXPECT_TRUE(pumpUntil([&] {
        return window->trayPicture() == QLatin1String(kConnectedPicture) && loggedSince("Corvan system is ready.");
    })) << window->trayPicture().toStdString() << "\n" << runLog() << "\n--- server\n" << in().serverOutput();
    EXPECT_TRUE(pumpUntil([&] {
        return countOf(in().serverOutput(), "answered") > keepalivesBefore && showsPicture(*window, kViewConnected);
    })) << in().serverOutput();
    EXPECT_FALSE(change->isVisible());
    shoot(*window, "e2e-pin-change-8-connected");

    window->logoutAct->trigger();
    EXPECT_TRUE(pumpUntil([&] {
        return loggedSince("Corvan system was disconnected.") && window->trayPicture() == QLatin1String(kFailedPicture) &&
               showsPicture(*window, kViewFailed) && !window->sessionCore().sessionRunning();
    })) << runLog();
    shoot(*window, "e2e-pin-change-9-logged-out");

    // Exit: the event loop returns 0 and no session thread is left.
    QTimer::singleShot(0, window.get(), &GClientBase::closeApplication);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(window->sessionCore().sessionRunning());
    window.reset();
    EXPECT_EQ(boxes(notifier, 0), "Info: PIN changed successfully.\n");

    expectNoSecrets(oldPin, in().zoneKey, in().root / "forced-session-keys");
    expectNoSecrets(newPin, in().zoneKey, in().root / "session-keys");
}

}  // namespace
}  // namespace corvan::ui::e2e
