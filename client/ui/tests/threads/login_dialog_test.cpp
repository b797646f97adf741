// The login dialog on simulated tokens (the token simulator on threads of
// this process) and on a User Security File, in a main window on a scripted
// session core: which rows it lists, which token it verifies, what it hands
// to the session, the saved-PIN road and its refusals, and the host names.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCommandLinkButton>
#include <QLabel>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <memory>
#include <optional>
#include <string>

#include "client/core/log/ser_logger.h"
#include "client/core/settings/registry_settings.h"
#include "client/core/tests/zone_test_support.h"
#include "client/ui/testbench/testbench.h"
#include "client/ui/window/dlg_login.h"
#include "client/ui/window/gclient_base.h"
#include "client/ui/window/scripted_core.h"
#include "client/ui/window/view_log.h"
#include "common/common_tools.h"
#include "crypto/crlib.h"
#include "platform/registry.h"
#include "policy/tests/memory_token_login.h"
#include "sim/tovi3_card.h"
#include "token/memory_map.h"
#include "token/tests/sim_fixture.h"
#include "token/tests/tovi2_fixture.h"
#include "token/tovi2/login_type_tovi2.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/tovi3/tovi3_settings.h"
#include "token/usf/login_type_usf.h"
#include "token/usf/usf_builder.h"

namespace corvan::ui {
namespace {

using namespace client::settings::testing_support;
using client::settings::SavedPinKey;
namespace text = login_text;

const SavedPinKey kSavedKey = [] {
    SavedPinKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x5A + i);
    return k;
}();

const Bytes kActiveZone3 = zoneTable({zone(1, "Lab", 7, 0), zone(3, "Office", 4242, 0x01)});
const Bytes kNoZoneInUse = zoneTable({zone(1, "Lab", 0, 0)});

const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

class LoginDialog : public token::testing::Tovi2Tokens {
protected:
    void SetUp() override {
        Tovi2Tokens::SetUp();
        crypto::CryptoHandle* probe = nullptr;
        if (crypto::crlib_create_handle(&probe, "vesk2fast") == crypto::CRLIB_NOT_INITIALISED) crypto::crlib_init();
        crypto::crlib_remove_handle(probe);
        registry_ = std::make_shared<platform::MemoryRegistry>();
        platform::installProcessRegistry(registry_);
        client::log::setConsoleEcho(false);
    }
    void TearDown() override {
        window_.reset();
        client::log::setConsoleEcho(true);
        platform::installProcessRegistry(nullptr);
        token::Tovi3SetSettings(token::Tovi3Settings{});
        Tovi2Tokens::TearDown();
    }

    // A Tovi2 token with user PIN `pin`, name `name` and zone table `zones`.
    std::string attachToken(const std::string& pin, const std::string& name, const Bytes& zones, std::uint8_t tail,
                            bool savePin = false) {
        sim::Tovi2Identity id;
        id.serial = {'T', '2', 0, 0, 0x42, tail};
        id.handshake = handshake();
        for (int i = 0; i < 4; ++i) id.sk[static_cast<std::size_t>(i)] = sk(i);
        id.userPin = pin;
        id.masterPin = token::testing::kMasterPin;
        sim::DeviceSpec spec;
        spec.model = "tovi2";
        spec.vendorId = token::kTovi2VendorId;
        spec.productId = token::kTovi2ProductId;
        spec.releaseNumber = 0x0101;
        spec.inputLength = 9;
        spec.outputLength = 9;
        spec.serial = id.encode();
        auto path = control().attach(spec);
        EXPECT_TRUE(path);
        attached_.push_back(path.value_or(""));
        withToken(tail, pin, [&](token::LoginTypeTovi2& t) {
            EXPECT_EQ(t.WriteFreeMemory(token::kMemZoneTable, 224, zones.data()), 0);
            EXPECT_EQ(t.SetModuleName(name.c_str()), 0);
            if (savePin) {
                EXPECT_EQ(t.SavePIN(u8(pin), static_cast<int>(pin.size()), kSavedKey.data()), 0);
            }
        });
        return path.value_or("");
    }

    // Runs `work` on the token whose serial ends in `tail`, PINs verified.
    template <typename Work>
    void withToken(std::uint8_t tail, const std::string& pin, Work work) {
        token::LoginTypeTovi2 t;
        int slot = -1;
        for (int i = 0; i < t.GetModuleCount() && slot < 0; ++i) {
            std::uint8_t serial[8] = {};
            if (t.OpenDevice(i) == 0 && t.GetModuleSerial(serial) == 0 && serial[5] == tail) slot = i;
            t.CloseDevice();
        }
        ASSERT_GE(slot, 0);
        ASSERT_EQ(t.OpenDevice(slot), 0);
        ASSERT_EQ(t.VerifyUserPIN(u8(pin), static_cast<int>(pin.size())), 0);
        ASSERT_EQ(t.VerifyMasterPIN(u8(token::testing::kMasterPin), 16), 0);
        work(t);
        t.CloseDevice();
    }

    GClientBase& window(std::optional<SavedPinKey> key = kSavedKey) {
        if (!window_) {
            window_ = std::make_unique<GClientBase>(ScriptedCore::factory());
            window_->loginDialog()->setSavedPinKeySource([key] { return key; });
        }
        return *window_;
    }
    GClientDlgLogin& dialog() { return *window().loginDialog(); }
    ScriptedCore& core() { return scriptedCore(window().sessionCore()); }
    void open() { window().SlotLogin(); }
    void pressLogin(const QString& pin) {
        dialog().pinField()->setText(pin);
        dialog().loginButton()->click();
    }
    QStringList messages() const {
        QStringList out;
        for (const auto& m : notifier_.messages()) out << m.message.text;
        return out;
    }
    void selectRow(const QString& rowText, int nth = 0) {
        int seen = 0;
        for (int i = 0; i < dialog().moduleCombo()->count(); ++i) {
            if (dialog().moduleCombo()->itemText(i) == rowText && seen++ == nth) {
                dialog().moduleCombo()->setCurrentIndex(i);
                return;
            }
        }
        ADD_FAILURE() << "no row " << rowText.toStdString();
    }
    void useUsf(const std::string& file) {
        registry_->setDword(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "ModuleLess", 1);
        registry_->setString(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "FilePath", file);
    }
    std::string buildUsf(const std::string& pin) {
        const std::string file = (dir_ / "user.usf").string();
        token::UsfContents contents;
        const Bytes zoneRecord = zone(1, "Home", 55, 0x01);
        std::copy(zoneRecord.begin(), zoneRecord.end(), contents.zoneRecord.begin());
        contents.moduleName = "HOME";
        std::string error;
        EXPECT_TRUE(token::buildUsf(file, pin, contents, error)) << error;
        return file;
    }

    std::shared_ptr<platform::MemoryRegistry> registry_;
    testbench::ScriptedNotifier notifier_;
    std::unique_ptr<GClientBase> window_;
};

TEST_F(LoginDialog, NoModuleAttachedIsAWarningAndNoDialog) {
    open();
    EXPECT_FALSE(dialog().isVisible());
    ASSERT_EQ(notifier_.messages().size(), 1);
    EXPECT_EQ(notifier_.messages()[0].message.title, QStringLiteral("Warning"));
    EXPECT_EQ(messages(), QStringList{QString::fromLatin1(text::kNoModuleAttached)});
}

TEST_F(LoginDialog, TwoTokensListedAndTheChosenOneVerified) {
    attachToken("111111", "GRConfig-1", kActiveZone3, 1);
    attachToken("222222", "Desk", kActiveZone3, 2);
    open();
    ASSERT_TRUE(dialog().isVisible());
    EXPECT_TRUE(dialog().moduleCombo()->isVisible());
    EXPECT_TRUE(dialog().moduleLabel()->isVisible());
    ASSERT_EQ(dialog().moduleCombo()->count(), 2);
    ASSERT_EQ(core().callbackLogins.size(), 1);
    EXPECT_EQ(window().loginType.load()->GetType(), token::kKindTovi2);
    // The active zone is the current zone row.
    EXPECT_EQ(dialog().zoneCombo()->count(), 2);
    EXPECT_EQ(dialog().zoneCombo()->currentText(), QStringLiteral("Zone.2  Office"));

    // The Desk PIN on the GRConfig row is refused; the field is cleared.
    selectRow(QStringLiteral("GRConfig-1"));
    pressLogin(QStringLiteral("222222"));
    EXPECT_TRUE(core().sessions.isEmpty());
    EXPECT_EQ(messages(), QStringList{QString::fromLatin1(text::kWrongPin)});
    EXPECT_TRUE(dialog().pinField()->text().isEmpty());
    EXPECT_TRUE(dialog().isVisible());

    selectRow(QStringLiteral("Desk"));
    pressLogin(QStringLiteral("222222"));
    ASSERT_EQ(core().sessions.size(), 1);
    EXPECT_EQ(core().sessions[0].login, window().loginType.load());
    EXPECT_TRUE(core().sessions[0].pin.isEmpty()) << "the token roads keep the PIN in the dialog";
    EXPECT_EQ(core().sessions[0].zone, 3);
    EXPECT_TRUE(dialog().pinField()->text().isEmpty());
    EXPECT_FALSE(dialog().isVisible());
}

TEST_F(LoginDialog, TwoTokensWithOneNameTheRowDecides) {
    attachToken("111111", "Desk", kActiveZone3, 1);
    attachToken("222222", "Desk", kActiveZone3, 2);
    open();
    ASSERT_EQ(dialog().moduleCombo()->count(), 2);
    // Whichever row holds a token, only that token's PIN opens it.
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        int started = 0;
        for (const char* pin : {"111111", "222222"}) {
            dialog().moduleCombo()->setCurrentIndex(row);
            const qsizetype before = core().sessions.size();
            pressLogin(QString::fromLatin1(pin));
            started += core().sessions.size() > before ? 1 : 0;
            dialog().show();
        }
        EXPECT_EQ(started, 1);
    }
}

TEST_F(LoginDialog, OneTokenWithoutZonesAndTheEmptyPin) {
    attachToken("111111", "Manager", kNoZoneInUse, 1);
    open();
    ASSERT_TRUE(dialog().isVisible());
    EXPECT_FALSE(dialog().moduleCombo()->isVisible());
    EXPECT_FALSE(dialog().zoneCombo()->isVisible());
    EXPECT_EQ(dialog().moduleCombo()->itemText(0), QStringLiteral("Manager"));
    pressLogin(QStringLiteral("111111"));
    EXPECT_EQ(messages(), QStringList{QString::fromLatin1(text::kNoZone)});
    EXPECT_TRUE(core().sessions.isEmpty());

    // Host-to-host mode needs no zone; an empty PIN is refused first.
    dialog().hostToHost()->click();
    pressLogin(QString());
    EXPECT_EQ(messages().last(), QString::fromLatin1(text::kEnterPin));
    QVector<bool> admin;
    QObject::connect(&dialog(), &GClientDlgLogin::adminLoginSIG, [&admin](bool m) { admin << m; });
    pressLogin(QStringLiteral("111111"));
    ASSERT_EQ(core().sessions.size(), 1);
    EXPECT_TRUE(core().loginToModule());
    EXPECT_EQ(admin, QVector<bool>{true}) << "the module named Manager is a manager module";
    EXPECT_TRUE(window().viewLog()->isManagerLogin());
}

TEST_F(LoginDialog, SavedPinTable) {
    attachToken("111111", "Desk", kActiveZone3, 1, /*savePin=*/true);
    SavedPinKey wrongKey = kSavedKey;
    wrongKey[3] ^= 1;
    struct Case {
        const char* name;
        std::optional<SavedPinKey> key;
        bool versionMark;
        bool started;
        const char* message;
    };
    const Case cases[] = {
        {"right key", kSavedKey, false, true, nullptr},
        {"wrong key", wrongKey, false, false, text::kWrongSavedPin},
        {"no key", std::nullopt, false, false, client::settings::kMsgNoSavedPinKey},
        {"server module", kSavedKey, true, false, text::kServerModule},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t mark[4] = {'G', '4', static_cast<std::uint8_t>(c.versionMark ? 0 : 'x'), 0};
        withToken(1, "111111", [&](token::LoginTypeTovi2& t) {
            EXPECT_EQ(t.WriteFreeMemory(token::kMemVersionMark, 4, mark), 0);
        });
        window_.reset();
        testbench::ScriptedNotifier notifier;
        window(c.key).SlotLogin();
        EXPECT_EQ(core().sessions.size(), c.started ? 1 : 0);
        EXPECT_NE(dialog().isVisible(), c.started);
        QStringList shown;
        for (const auto& m : notifier.messages()) shown << m.message.text;
        if (c.message) {
            EXPECT_EQ(shown, QStringList{QString::fromLatin1(c.message)});
            EXPECT_EQ(dialog().moduleCombo()->count(), 1) << "the token is still listed";
        } else {
            EXPECT_TRUE(shown.isEmpty()) << shown.join(QLatin1Char('|')).toStdString();
            EXPECT_EQ(core().sessions[0].zone, 3);
        }
    }
}

TEST_F(LoginDialog, PinIsItsWholeUtf8Form) {
    const std::string pin = "\xD0\xBF\xD0\xB8\xD0\xBD-1";  // "пин-1", 8 bytes
    attachToken(pin, "Desk", kActiveZone3, 1);
    open();
    pressLogin(QString::fromUtf8("\xD0\xBF\xD0\xB8\xD0\xBD-2"));
    EXPECT_TRUE(core().sessions.isEmpty());
    pressLogin(QString::fromUtf8("\xD0\xBF\xD0\xB8\xD0\xBE-1"));  // differs in the middle of the UTF-8 form
    EXPECT_TRUE(core().sessions.isEmpty());
    pressLogin(QString::fromStdString(pin));
    EXPECT_EQ(core().sessions.size(), 1);
}

TEST_F(LoginDialog, Tovi3RefusalShowsTheTriesLeft) {
    sim::Tovi3CardProfile profile;
    ASSERT_TRUE(token::testing::attachTovi3Card(control(), profile));
    {
        token::LoginTypeTovi3 t;
        ASSERT_EQ(t.OpenDevice(0), 0);
        ASSERT_EQ(t.VerifyUserPIN(u8(profile.userPin), static_cast<int>(profile.userPin.size())), 0);
        ASSERT_EQ(t.WriteFreeMemory(token::kMemZoneTable, 224, kActiveZone3.data()), 0);
        t.CloseDevice();
    }
    open();
    EXPECT_EQ(window().loginType.load()->GetType(), token::kKindTovi3);
    pressLogin(QStringLiteral("0000"));
    ASSERT_EQ(messages().size(), 1);
    EXPECT_EQ(messages()[0], QString::fromLatin1(text::kRetriesLeft).arg(2)) << "three tries, one used";
    pressLogin(QString::fromStdString(profile.userPin));
    ASSERT_EQ(core().sessions.size(), 1);
    EXPECT_EQ(core().tovi3Slot, 0);
}

// The token's refusal answers, each with its text: a token in memory that
// answers every PIN with the given code.
TEST_F(LoginDialog, RefusalTexts) {
    struct Refusing final : policy::testutil::MemoryTokenLogin {
        Refusing(int kind, int answer) : MemoryTokenLogin(kind), answer_(answer) {
            WriteFreeMemory(token::kMemZoneTable, 224, kActiveZone3.data());
        }
        int VerifyUserPIN(const std::uint8_t*, int) override { return answer_; }
        int answer_;
    };
    struct Case {
        int kind;
        int answer;
        QString message;
    };
    const Case cases[] = {
        {token::kKindTovi3, 27011, QString::fromLatin1(text::kPinBlocked)},
        {token::kKindTovi3, 4155, QStringLiteral("Error finding Corvan module.")},
        {token::kKindTovi3, 0x63C2, QString::fromLatin1(text::kRetriesLeft).arg(2)},
        {token::kKindTovi2, 0x63C2, QString::fromLatin1(text::kWrongPin)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        window_.reset();
        testbench::ScriptedNotifier notifier;
        window().setLoginObject(std::make_shared<Refusing>(c.kind, c.answer));
        dialog().showIt();
        ASSERT_TRUE(dialog().isVisible());
        dialog().pinField()->setText(QStringLiteral("1234"));
        dialog().loginButton()->click();
        ASSERT_EQ(notifier.messages().size(), 1);
        EXPECT_EQ(notifier.messages()[0].message.text, c.message);
        EXPECT_EQ(notifier.messages()[0].message.title, QStringLiteral("Error"));
        EXPECT_TRUE(core().sessions.isEmpty());
        EXPECT_TRUE(dialog().pinField()->text().isEmpty());
    }
}

TEST_F(LoginDialog, UserSecurityFileRoad) {
    attachToken("111111", "Desk", kActiveZone3, 1);
    useUsf(buildUsf("97531"));
    open();
    ASSERT_TRUE(dialog().usfMode());
    ASSERT_TRUE(dialog().isVisible());
    EXPECT_FALSE(dialog().zoneCombo()->isVisible());
    EXPECT_FALSE(dialog().moduleCombo()->isVisible());
    token::LoginType* usf = window().loginType.load();
    ASSERT_EQ(usf->GetType(), token::kKindUSF);

    dialog().hostToHost()->click();
    pressLogin(QStringLiteral("97531"));
    EXPECT_EQ(messages(), QStringList{QString::fromLatin1(text::kUsfHostToHost)});
    EXPECT_FALSE(static_cast<token::LoginTypeUSF*>(usf)->isOpen()) << "refused before the file is opened";
    dialog().hostToHost()->click();
    pressLogin(QStringLiteral("97531"));
    ASSERT_EQ(core().sessions.size(), 1);
    EXPECT_EQ(core().sessions[0].pin, QStringLiteral("97531")) << "the core keeps a file's PIN";
    EXPECT_EQ(core().sessions[0].zone, 1);
    EXPECT_FALSE(core().loginToModule());
    EXPECT_TRUE(dialog().pinField()->text().isEmpty());

    // A session still runs on the first object: a new login object does not
    // free it.
    core().running = true;
    open();
    EXPECT_NE(window().loginType.load(), usf);
    EXPECT_EQ(usf->GetType(), token::kKindUSF);
    std::uint8_t serial[8] = {};
    EXPECT_EQ(usf->GetModuleSerial(serial), 0);
}

TEST_F(LoginDialog, HostNameRule) {
    struct Case {
        QString name;
        bool valid;
    };
    const Case cases[] = {
        {QStringLiteral("vpn.example.org"), true},
        {QStringLiteral("a-b-c.x1"), true},
        {QStringLiteral("host."), true},
        {QStringLiteral("9"), true},
        {QStringLiteral("-host"), false},
        {QStringLiteral("host-"), false},
        {QStringLiteral("ho--st"), false},
        {QStringLiteral("a..b"), false},
        {QStringLiteral(".a"), false},
        {QStringLiteral("host."), true},
        {QStringLiteral("host.."), false},
        {QStringLiteral("h_st"), false},
        {QStringLiteral("h st"), false},
        {QString::fromUtf8("h\xC3\xA9st"), false},
        {QString(63, QLatin1Char('a')), true},
        {QString(64, QLatin1Char('a')), false},
        {(QString(63, QLatin1Char('a')) + QLatin1Char('.')).repeated(4).left(255), true},
        {(QString(63, QLatin1Char('a')) + QLatin1Char('.')).repeated(4).left(254) + QStringLiteral("bb"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidHostName(c.name), c.valid) << c.name.toStdString();
}

TEST_F(LoginDialog, HostNamesStoredOrderedAndRequired) {
    attachToken("111111", "Desk", kActiveZone3, 1);
    open();
    dialog().hostNameButton()->click();
    EXPECT_TRUE(dialog().hostNameGroup()->isVisible());
    dialog().hostNameGroup()->setChecked(true);
    QListWidget* list = dialog().hostList();
    ASSERT_EQ(list->count(), 3);

    // Ticked with three empty rows: refused.
    pressLogin(QStringLiteral("111111"));
    EXPECT_EQ(messages(), QStringList{QString::fromLatin1(text::kNoHostName)});
    EXPECT_TRUE(core().sessions.isEmpty());

    list->item(0)->setText(QStringLiteral("a"));
    list->item(2)->setText(QStringLiteral("c"));
    list->item(1)->setText(QStringLiteral("bad--name"));
    EXPECT_EQ(messages().last(), QString::fromLatin1(text::kBadHostName));
    client::settings::RegistrySettings settings;
    EXPECT_EQ(settings.readValue(client::settings::keys::kZoneHostName, "Zone2"), "a$$c")
        << "the zone's digit is its position; the refused name is not stored";
    EXPECT_EQ(list->item(1)->text(), QString()) << "the stored names come back";
    list->item(2)->setSelected(true);
    EXPECT_EQ(dialog().readConnectTypeHostName(), (QStringList{QStringLiteral("c"), QStringLiteral("a")}));

    pressLogin(QStringLiteral("111111"));
    ASSERT_EQ(core().sessions.size(), 1);
    EXPECT_EQ(core().sessions[0].hostNames, (QStringList{QStringLiteral("c"), QStringLiteral("a")}));

    // A cleared row is stored.
    dialog().show();
    dialog().hostList()->item(0)->setText(QString());
    EXPECT_EQ(settings.readValue(client::settings::keys::kZoneHostName, "Zone2"), "$$c");
}

TEST_F(LoginDialog, HostToHostSurvivesANewDialog) {
    attachToken("111111", "Desk", kActiveZone3, 1);
    open();
    dialog().hostToHost()->click();
    EXPECT_FALSE(dialog().zoneCombo()->isEnabled());
    EXPECT_FALSE(dialog().hostNameButton()->isEnabled());
    window_.reset();
    open();
    EXPECT_TRUE(dialog().hostToHost()->isChecked());
    EXPECT_FALSE(dialog().zoneCombo()->isEnabled());
    for (const char* off : {"false", "0", ""}) {
        registry_->setString(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "H2HLoginStatus", off);
        window_.reset();
        open();
        EXPECT_FALSE(dialog().hostToHost()->isChecked()) << off;
    }
}

}  // namespace
}  // namespace corvan::ui
