// The GUI client end to end with a one-time password (authentication type
// 4, as the options dialog writes it): a User Security File made by
// corvan-usf, whose key the server simulator holds together with the code
// it expects. After the PIN the one-time password dialog opens; the code
// typed there reaches the server, which checks it: the right code
// connects, a wrong one is refused with the server's fault and the client
// stays disconnected. The logs hold neither the PIN, the key, the session
// keys nor the code. A Tovi3 card holds no key for this road: its login
// ends before any code is asked.
#include "client/gui/tests/gui_e2e_fixture.h"

#include "client/ui/window/otp_dialog.h"

namespace corvan::ui::e2e {
namespace {

constexpr const char* kRefusal = "The one-time password is not correct.";

// A code no log line could hold by chance: letters and digits.
std::string randomCode(std::mt19937_64& rng) {
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string code;
    for (int i = 0; i < 10; ++i) code.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    return code;
}

class GuiOtpEndToEnd : public GuiLoginEndToEnd {
protected:
    // The server with the file's key and the code, the file, and the
    // options that choose it and authentication type 4.
    void prepare() {
        std::mt19937_64 rng(std::random_device{}());
        for (auto& b : key_) b = static_cast<std::uint8_t>(rng());
        code_ = randomCode(rng);
        pin_ = std::to_string(30000000 + rng() % 69999999);
        const auto keyFile = in().root / "otp-key";
        const auto codeFile = in().root / "otp-code";
        {
            std::ofstream out(keyFile);
            ::chmod(keyFile.c_str(), 0600);
            out << hex(key_.data(), key_.size()) << "\n";
        }
        {
            std::ofstream out(codeFile);
            ::chmod(codeFile.c_str(), 0600);
            out << code_ << "\n";
        }
        port_ = in().startServer("otp", {"--key-file", keyFile.string(), "--otp-file", codeFile.string(), "--policy",
                                         "--server-info", "--keepalive", "1000", "--keys-file", keysFile().string()});
        ASSERT_FALSE(port_.empty()) << in().serverOutput("otp");
        serverPort_ = std::make_unique<corvan::testing::ScopedEnv>("CORVAN_SERVER_PORT", port_.c_str());

        file_ = (in().root / "otp-user.usf").string();
        const auto made = corvan::testing::runChild({CORVAN_USF_TOOL, "--out", file_, "--zone", "1", "--zone-name",
                                                     "Office", "--server", "127.0.0.1", "--key-file", keyFile.string(),
                                                     "--module-name", "OTP"},
                                                    pin_ + "\n");
        ASSERT_EQ(made.exitCode, 0) << made.output;
        platform::Registry& registry = platform::processRegistry();
        registry.setDword(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "ModuleLess", 1);
        registry.setString(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "FilePath", file_);
        registry.setString(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "AuthType", "4");
    }
    void TearDown() override {
        if (!in().failure.empty()) return;
        platform::Registry& registry = platform::processRegistry();
        registry.setDword(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "ModuleLess", 0);
        registry.setString(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "AuthType", "0");
        serverPort_.reset();
    }
    std::filesystem::path keysFile() const { return in().root / "otp-session-keys"; }

    // Answers the one-time password dialog with `code` as soon as the
    // session asks for it (the dialog's own slot has shown it by then).
    void answerOtp(GClientBase& window, const std::string& code, const std::string& shot, int& asked) {
        QObject::connect(&window.sessionCore(), &SessionCore::showOTPDialog, &window, [this, &window, code, shot, &asked] {
            DlgEnterOtpCode* dialog = window.otpDialog();
            ++asked;
            EXPECT_TRUE(dialog->isVisible());
            // As a user sees it first: the X server has mapped it and given
            // it the focus before it hides again (a focus request for a
            // window already unmapped is an X error).
            EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
            EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
            EXPECT_TRUE(dialog->codeEdit()->text().isEmpty());
            QTest::keyClicks(dialog->codeEdit(), QString::fromStdString(code));
            shoot(*dialog, shot);
            QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
            EXPECT_FALSE(dialog->isVisible());
        });
    }

    std::array<std::uint8_t, 32> key_{};
    std::string code_, pin_, port_, file_;
    std::unique_ptr<corvan::testing::ScopedEnv> serverPort_;
};

// The user logs in with the right code, then, in the same process, tries
// again with a wrong one: the server answers with its fault and ends the
// session; the client logs the fault and shows the failed state, and Exit
// ends the session's wait before it tries again.
TEST_F(GuiOtpEndToEnd, TheRightCodeConnectsAWrongOneIsRefused) {
    prepare();
    if (HasFatalFailure()) return;
    int asked = 0;
    const std::string log = loginAndLogout("e2e-otp", pin_, [&](GClientDlgLogin& dialog, GClientBase& window) {
        ASSERT_EQ(window.loginType.load()->GetType(), token::kKindUSF);
        EXPECT_TRUE(dialog.usfMode());
        answerOtp(window, code_, "e2e-otp-2-otp-dialog", asked);
    });
    EXPECT_EQ(asked, 1);
    EXPECT_NE(log.find("Authentication Type: "), std::string::npos) << log;
    EXPECT_NE(in().serverOutput("otp").find("one-time password accepted\nclient logged in"), std::string::npos)
        << in().serverOutput("otp");
    EXPECT_EQ(in().serverOutput("otp").find("session failed"), std::string::npos) << in().serverOutput("otp");

    std::string wrong = code_;
    wrong.back() = wrong.back() == '2' ? '3' : '2';
    const std::size_t logStart = clientLog().size();
    const auto runLog = [&] { return clientLog().substr(logStart); };
    const auto logged = [&](const std::string& line) { return runLog().find(line) != std::string::npos; };
    testbench::ScriptedNotifier notifier;
    auto window = openWindow();
    ASSERT_FALSE(window->closeRequested()) << runLog();
    asked = 0;
    answerOtp(*window, wrong, "e2e-otp-5-wrong-code", asked);
    QTimer::singleShot(0, window.get(), &GClientBase::SlotLogin);
    GClientDlgLogin* dialog = window->loginDialog();
    ASSERT_TRUE(pumpUntil([&] { return dialog->isVisible(); })) << runLog();
    QTest::keyClicks(dialog->pinField(), QString::fromStdString(pin_));
    QTest::mouseClick(dialog->loginButton(), Qt::LeftButton);

    // A refused session ends as disconnected; the session then waits 5 s
    // or more before it tries again, which Exit cuts short.
    EXPECT_TRUE(pumpUntil([&] {
        return logged(kRefusal) && logged("Corvan system was disconnected.") &&
               window->trayPicture() == QLatin1String(kFailedPicture) && showsPicture(*window, kViewFailed);
    })) << window->trayPicture().toStdString() << "\n" << runLog() << "\n--- server\n" << in().serverOutput("otp");
    shoot(*window, "e2e-otp-6-refused");
    EXPECT_GE(asked, 1);  // a busy machine may have let the session try again
    EXPECT_FALSE(logged("Corvan system is ready.")) << runLog();
    EXPECT_FALSE(logged("Welcome to the Corvan network.")) << runLog();
    EXPECT_TRUE(pumpUntil([&] {
        return in().serverOutput("otp").find("session failed: one-time password does not match") != std::string::npos;
    })) << in().serverOutput("otp");

    QTimer::singleShot(0, window.get(), &GClientBase::closeApplication);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(window->sessionCore().sessionRunning());
    // Exit joined the session thread in the middle of its wait; the thread's
    // end posted its finished signal to this thread, which is handled
    // before the window goes, as the program's event loop would (the thread
    // sanitizer sees the join's order only through that hand-over).
    QCoreApplication::processEvents();
    window.reset();
    for (const auto& m : notifier.messages()) ADD_FAILURE() << "a box: " << m.message.text.toStdString();
    expectNoSecrets(pin_, key_, keysFile(), {code_, wrong});
}

// Authentication type 4 takes the pre-shared key from the login's key
// values 2 and 3, which only a User Security File holds: with the Tovi3 card
// the login ends before the server is asked anything, with the file's error
// text, and no one-time password dialog opens.
TEST_F(GuiOtpEndToEnd, TheCardHoldsNoKeyForIt) {
    ASSERT_TRUE(in().attachCard());
    platform::Registry& registry = platform::processRegistry();
    registry.setDword(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "ModuleLess", 0);
    registry.setString(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "AuthType", "4");
    const std::size_t logStart = clientLog().size();
    const auto runLog = [&] { return clientLog().substr(logStart); };
    const auto logged = [&](const std::string& line) { return runLog().find(line) != std::string::npos; };
    testbench::ScriptedNotifier notifier;
    auto window = openWindow();
    ASSERT_FALSE(window->closeRequested()) << runLog();
    int asked = 0;
    answerOtp(*window, "NOTASKED", "e2e-otp-never", asked);
    QTimer::singleShot(0, window.get(), &GClientBase::SlotLogin);
    GClientDlgLogin* dialog = window->loginDialog();
    ASSERT_TRUE(pumpUntil([&] { return dialog->isVisible(); })) << runLog();
    ASSERT_EQ(window->loginType.load()->GetType(), token::kKindTovi3);
    QTest::keyClicks(dialog->pinField(), QString::fromStdString(in().card.userPin));
    QTest::mouseClick(dialog->loginButton(), Qt::LeftButton);

    EXPECT_TRUE(pumpUntil([&] {
        return logged("Authentication Error: User Security File is corrupted.") &&
               window->trayPicture() == QLatin1String(kFailedPicture) && showsPicture(*window, kViewFailed);
    })) << window->trayPicture().toStdString() << "\n" << runLog();
    shoot(*window, "e2e-otp-7-card-refused");
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(logged("Authentication in progress.")) << runLog();

    QTimer::singleShot(0, window.get(), &GClientBase::closeApplication);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(window->sessionCore().sessionRunning());
    QCoreApplication::processEvents();  // as above
    window.reset();
    for (const auto& m : notifier.messages()) ADD_FAILURE() << "a box: " << m.message.text.toStdString();
}

}  // namespace
}  // namespace corvan::ui::e2e
