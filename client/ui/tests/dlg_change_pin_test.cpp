// The PIN change dialog over tokens in memory: the strength display, the
// labels of each mode, the field checks, the PIN policy, the choice of the
// token among several (index and name together) and the forced-change flag.
// What the real tokens do with the calls is checked on the simulator
// (threads/dlg_change_pin_sim_test.cpp).
#include <gtest/gtest.h>

#include <QComboBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/ui/testbench/testbench.h"
#include "client/ui/widgets/dlg_change_pin.h"
#include "client/ui/widgets/line_edit_eye.h"
#include "client/ui/widgets/pin_level.h"
#include "token/memory_map.h"
#include "token/tests/stub_login_type.h"

namespace corvan::ui {
namespace {

// One token in memory: its PINs, its policy (free memory 4065) and its
// forced-change flag (memory 1800).
struct Token {
    std::string name;
    std::string pin = "1234";
    std::string master = "87654321";
    std::array<std::uint8_t, 4> policy{};
    bool policyReadable = true;
    int openResult = 0;
    bool saved = false;
    bool pukRefused = false;
    bool flagWriteFails = false;
    std::uint8_t forced = 1;
    bool open = false;
};

// The attached tokens of both families, shared by every object the dialog
// makes.
struct Rack {
    std::vector<Token> tovi2;
    std::vector<Token> tovi3;
    int objectsMade = 0;
    std::vector<Token>& of(int kind) { return kind == token::kKindTovi3 ? tovi3 : tovi2; }
    bool anyOpen() {
        for (auto* list : {&tovi2, &tovi3})
            for (const Token& t : *list)
                if (t.open) return true;
        return false;
    }
};

std::string textOf(const char* s) { return s ? std::string(s) : std::string(); }
std::string bytesOf(const std::uint8_t* p, int len) {
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
}

class MemoryToken final : public token::testing::StubLoginType {
public:
    MemoryToken(Rack& rack, int kind) : StubLoginType(kind), rack_(rack), family_(kind) { ++rack_.objectsMade; }

    int GetModuleCount() override { return static_cast<int>(list().size()); }
    int OpenDevice(int index) override {
        if (index < 0 || index >= GetModuleCount()) return 1;
        Token& t = list()[static_cast<std::size_t>(index)];
        if (t.openResult != 0) return t.openResult;
        open_ = index;
        t.open = true;
        return 0;
    }
    int CloseDevice() override {
        if (open_ >= 0) current().open = false;
        open_ = -1;
        return 0;
    }
    int GetModuleName(char* out) override {
        std::memcpy(out, current().name.data(), std::min<std::size_t>(current().name.size(), 32));
        return 0;
    }
    int HasSavedPIN() override { return current().saved ? 0 : 1; }
    int ReadFreeMemory(token::TokenMemoryId id, int len, std::uint8_t* out) override {
        if (id != token::kMemPinPolicy || len != 4 || !current().policyReadable) return 0x6A82;
        std::memcpy(out, current().policy.data(), 4);
        return 0;
    }
    int WriteMemory(token::TokenMemoryId id, int len, const std::uint8_t* data) override {
        if (id != token::kMemForcePinChange || len != 1 || current().flagWriteFails) return 0x6982;
        current().forced = data[0];
        return 0;
    }
    int VerifyUserPIN(const std::uint8_t* pin, int len) override { return bytesOf(pin, len) == current().pin ? 0 : 1; }
    int VerifyMasterPIN(const std::uint8_t* pin, int len) override {
        return bytesOf(pin, len) == current().master ? 0 : 1;
    }
    int SetUserPIN(const std::uint8_t* pin, int len) override {
        current().pin = bytesOf(pin, len);
        return 0;
    }
    int SetMasterPIN(const std::uint8_t* pin, int len) override {
        current().master = bytesOf(pin, len);
        return 0;
    }
    int ChangeUserPIN(const char* oldPin, const char* newPin) override {
        if (textOf(oldPin) != current().pin) return 0x63C2;
        current().pin = textOf(newPin);
        return 0;
    }
    int ChangePUK(const char* oldPin, const char* newPin) override {
        if (current().pukRefused || textOf(oldPin) != current().master) return 0x63C2;
        current().master = textOf(newPin);
        return 0;
    }
    int UnblockUserPIN(const char* master, const char* newPin) override {
        if (textOf(master) != current().master) return 0x63C2;
        current().pin = textOf(newPin);
        return 0;
    }
    // The calls this dialog never makes.
    int WriteFreeMemory(token::TokenMemoryId, int, const std::uint8_t*) override { return 1; }
    int ReadMemory(token::TokenMemoryId, int, std::uint8_t*) override { return 1; }
    int ReadMemoryWithKey(token::TokenMemoryId, int, const std::uint8_t*, std::uint8_t*) override { return 1; }
    int WriteMemoryWithKey(token::TokenMemoryId, int, const std::uint8_t*, const std::uint8_t*) override { return 1; }
    int ReadMemoryNoKey(token::TokenMemoryId, int, std::uint8_t*) override { return 1; }
    int WriteMemoryNoKey(token::TokenMemoryId, int, const std::uint8_t*) override { return 1; }
    int CheckModulePresence() override { return open_ >= 0 ? 0 : 1; }
    int GetModuleSerial(std::uint8_t*) override { return 1; }
    int VerifySavedPIN(const std::uint8_t*) override { return 1; }
    int SavePIN(const std::uint8_t*, int, const std::uint8_t*) override { return 1; }
    int ReadSalt(std::uint8_t*, int) override { return -1; }
    int WriteSalt(const std::uint8_t*, int) override { return -1; }
    void* GetDevice() override { return nullptr; }

private:
    std::vector<Token>& list() { return rack_.of(family_); }
    Token& current() { return list().at(static_cast<std::size_t>(open_)); }

    Rack& rack_;
    int family_;
    int open_ = -1;
};

class ChangePinDialog : public ::testing::Test {
protected:
    DlgChangePIN& dialog() {
        if (!dialog_) {
            dialog_ = std::make_unique<DlgChangePIN>(nullptr, [this](int kind) {
                return std::make_unique<MemoryToken>(rack_, kind);
            });
            dialog_->setUsfOptionsReader([](std::string&, std::string&) { return false; });
            dialog_->setTokenTakenNotice([this] { ++tokenTaken_; });
        }
        return *dialog_;
    }
    void fill(const QString& first, const QString& fresh, const QString& confirm) {
        dialog().firstEdit()->setText(first);
        dialog().newEdit()->setText(fresh);
        dialog().confirmEdit()->setText(confirm);
    }
    void change(const QString& first, const QString& fresh) {
        fill(first, fresh, fresh);
        QTest::mouseClick(dialog().okButton(), Qt::LeftButton);
    }
    void chooseMode(QRadioButton* radio) { QTest::mouseClick(radio, Qt::LeftButton); }
    void chooseRow(int row) { dialog().moduleCombo()->setCurrentIndex(row); }
    QStringList texts() const {
        QStringList out;
        for (const auto& m : notifier_.messages()) out << m.message.title + QStringLiteral(": ") + m.message.text;
        return out;
    }
    bool fieldsEmpty() {
        return dialog().firstEdit()->text().isEmpty() && dialog().newEdit()->text().isEmpty() &&
               dialog().confirmEdit()->text().isEmpty();
    }

    // Rows that come and go (module row, strength display) change the shown
    // dialog's size limits, which the offscreen plugin cannot pass on.
    testbench::ExpectQtWarnings sizeHints_{QStringLiteral("propagateSizeHints")};
    Rack rack_;
    int tokenTaken_ = 0;
    testbench::ScriptedNotifier notifier_;
    std::unique_ptr<DlgChangePIN> dialog_;
};

TEST(ChangePinStrength, LabelAndColourByScore) {
    const QString before = QStringLiteral("before");
    const struct {
        int score;
        const char* label;
    } cases[] = {
        {-7, "Very weak"}, {0, "Too short"},   {1, "Very weak"},  {19, "Very weak"},    {20, "Weak"},
        {39, "Weak"},      {40, "Good"},       {59, "Good"},      {60, "Strong"},       {79, "Strong"},
        {80, "Very strong"}, {100, "Very strong"}, {101, "before"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(change_pin::strengthText(c.score, before), QString::fromLatin1(c.label)) << "score " << c.score;

    EXPECT_EQ(change_pin::chunkStyle(50), QStringLiteral("QProgressBar::chunk {background-color: rgb(127, 127, 0)}    "));
    EXPECT_TRUE(change_pin::chunkStyle(0).contains(QStringLiteral("rgb(255, 0, 0)")));
    EXPECT_TRUE(change_pin::chunkStyle(100).contains(QStringLiteral("rgb(0, 255, 0)")));
    EXPECT_TRUE(change_pin::chunkStyle(33).contains(QStringLiteral("rgb(170, 84, 0)")));
    EXPECT_EQ(change_pin::chunkStyle(-28), change_pin::chunkStyle(0)) << "no colour component below 0";
}

TEST_F(ChangePinDialog, TypingShowsTheStrength) {
    rack_.tovi2 = {{"Alice"}};
    dialog().show();
    EXPECT_FALSE(dialog().strengthBar()->isVisible());
    for (const char* pin : {"12345", "aB1!cD", "aaaa"}) {
        dialog().newEdit()->clear();
        QTest::keyClicks(dialog().newEdit(), QString::fromLatin1(pin));
        const int score = pinScore(QString::fromLatin1(pin), change_pin::kStrengthMinimumLength);
        EXPECT_TRUE(dialog().strengthBar()->isVisible());
        EXPECT_TRUE(dialog().strengthLabel()->isVisible());
        EXPECT_EQ(dialog().strengthBar()->value(), std::max(score, 0)) << pin;
        EXPECT_EQ(dialog().strengthBar()->styleSheet(), change_pin::chunkStyle(score)) << pin;
        EXPECT_EQ(dialog().strengthLabel()->text(), change_pin::strengthText(score, QString())) << pin;
    }
    // Another mode hides the display and empties the fields.
    chooseMode(dialog().setPinRadio());
    EXPECT_FALSE(dialog().strengthBar()->isVisible());
    EXPECT_FALSE(dialog().strengthLabel()->isVisible());
    EXPECT_TRUE(fieldsEmpty());
}

TEST_F(ChangePinDialog, LabelsByModeAndTokenKind) {
    struct Case {
        int kind;
        int mode;  // 0 change PIN, 1 master PIN, 2 set PIN
        const char* first;
        const char* fresh;
        const char* confirm;
    };
    const Case cases[] = {
        {token::kKindTovi2, 0, "PIN: ", "New PIN: ", "Confirm PIN: "},
        {token::kKindTovi2, 1, "Master PIN: ", "New Master PIN: ", "Confirm Master PIN: "},
        {token::kKindTovi2, 2, "Master PIN: ", "New PIN: ", "Confirm PIN: "},
        {token::kKindTovi3, 0, "PIN: ", "New PIN: ", "Confirm PIN: "},
        {token::kKindTovi3, 1, "PUK PIN: ", "New PUK PIN: ", "Confirm PUK PIN: "},
        {token::kKindTovi3, 2, "PUK PIN: ", "New PIN: ", "Confirm PIN: "},
    };
    for (const Case& c : cases) {
        rack_.tovi2.clear();
        rack_.tovi3.clear();
        rack_.of(c.kind) = {{"Bob"}};
        dialog().show();
        EXPECT_EQ(dialog().moduleKind(), c.kind);
        QRadioButton* radios[] = {dialog().changePinRadio(), dialog().changeMasterRadio(), dialog().setPinRadio()};
        chooseMode(radios[c.mode]);
        EXPECT_EQ(dialog().firstLabel()->text(), QString::fromLatin1(c.first)) << c.kind << "/" << c.mode;
        EXPECT_EQ(dialog().newLabel()->text(), QString::fromLatin1(c.fresh)) << c.kind << "/" << c.mode;
        EXPECT_EQ(dialog().confirmLabel()->text(), QString::fromLatin1(c.confirm)) << c.kind << "/" << c.mode;
    }
    EXPECT_EQ(tokenTaken_, static_cast<int>(std::size(cases))) << "every show tells the core";
}

TEST_F(ChangePinDialog, FieldChecksTouchNoDevice) {
    rack_.tovi2 = {{"Alice"}};
    dialog().show();
    const int made = rack_.objectsMade;
    const struct {
        const char* first;
        const char* fresh;
        const char* confirm;
        const char* text;
    } cases[] = {
        {"", "5678", "5678", "Please enter all field."},
        {"1234", "", "5678", "Please enter all field."},
        {"1234", "5678", "", "Please enter all field."},
        {"1234", "5678", "5679", "New PIN and confirm not match."},
    };
    for (const auto& c : cases) {
        fill(QString::fromLatin1(c.first), QString::fromLatin1(c.fresh), QString::fromLatin1(c.confirm));
        dialog().okButton()->click();
        ASSERT_FALSE(notifier_.messages().isEmpty());
        EXPECT_EQ(notifier_.messages().back().message.text, QString::fromLatin1(c.text));
        EXPECT_EQ(notifier_.messages().back().message.kind, MessageKind::Critical);
        EXPECT_EQ(notifier_.messages().back().message.title, QStringLiteral("Error"));
    }
    EXPECT_EQ(rack_.objectsMade, made) << "no login object was made";
    EXPECT_EQ(rack_.tovi2[0].pin, "1234");
    EXPECT_TRUE(dialog().isVisible());
}

// The policy the session core left in free memory 4065 decides whether the
// new user PIN may be used.
TEST_F(ChangePinDialog, PolicyTable) {
    const QString refused = QStringLiteral("Error: Setting User PIN failed.\n");
    const QString tooShort6 = QStringLiteral(
        "The PIN you entered doesn't meet PIN policy requirements.\nTry one that's longer(6 characters).");
    const QString notComplex =
        QStringLiteral("The PIN you entered doesn't meet PIN policy requirements.\nTry one that's more complex.");
    const QString done = QStringLiteral("Info: PIN changed successfully.");
    struct Case {
        const char* what;
        std::array<std::uint8_t, 4> policy;
        bool readable;
        const char* pin;
        QStringList messages;
        bool changed;
        bool closed;  // the token is closed once the dialog is done with it
    };
    const Case cases[] = {
        {"no policy, score 1 or more", {0, 0, 0, 0}, true, "7", {done}, true, true},
        {"no policy, score below 1", {0, 0, 0, 0}, true, "aaaa", {refused + notComplex}, false, true},
        {"minimum 17 voids length and complexity", {1, 0, 17, 0}, true, "7", {done}, true, true},
        {"minimum 17 voided still needs a score of 1", {1, 0, 17, 0}, true, "aaaa", {refused + notComplex}, false,
         true},
        {"minimum 6 refuses five characters", {0, 0, 6, 0}, true, "Ab1!x", {refused + tooShort6}, false, true},
        {"minimum 6 takes six", {0, 0, 6, 0}, true, "Ab1!xy", {done}, true, true},
        {"complexity refuses 58", {1, 0, 0, 0}, true, "-2dA6Bcc", {refused + notComplex}, false, true},
        {"complexity takes 60", {1, 0, 0, 0}, true, "$613!_", {done}, true, true},
        {"complexity with minimum 5 takes 60", {1, 0, 5, 0}, true, "Af%a1", {done}, true, true},
        {"unreadable policy: no text, module left open", {0, 0, 0, 0}, false, "Ab1!xy", {refused}, false, false},
    };
    // The fixtures' scores, so a change of the scorer shows here first.
    ASSERT_EQ(pinScore(QStringLiteral("-2dA6Bcc"), 0), 58);
    ASSERT_EQ(pinScore(QStringLiteral("$613!_"), 0), 60);
    ASSERT_EQ(pinScore(QStringLiteral("Af%a1"), 5), 60);
    ASSERT_LT(pinScore(QStringLiteral("aaaa"), 0), 1);
    ASSERT_GE(pinScore(QStringLiteral("7"), 0), 1);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rack_.tovi2 = {{"Alice"}};
        rack_.tovi2[0].policy = c.policy;
        rack_.tovi2[0].policyReadable = c.readable;
        dialog().show();
        const int before = static_cast<int>(notifier_.messages().size());
        change(QStringLiteral("1234"), QString::fromUtf8(c.pin));
        QStringList shown = texts().mid(before);
        EXPECT_EQ(shown, c.messages);
        EXPECT_EQ(rack_.tovi2[0].pin, c.changed ? std::string(c.pin) : std::string("1234"));
        EXPECT_EQ(rack_.tovi2[0].forced, c.changed ? 0 : 1);
        EXPECT_EQ(!rack_.tovi2[0].open, c.closed);
        // A refusal leaves the dialog open with what was typed; a change
        // through the one token hides it.
        EXPECT_EQ(dialog().isVisible(), !c.changed);
        dialog().hide();
    }
}

TEST_F(ChangePinDialog, ModesOnOneTokenOfEachKind) {
    struct Case {
        const char* what;
        int kind;
        int mode;
        const char* first;
        QStringList messages;
        const char* pin;     // user PIN afterwards
        const char* master;  // master PIN afterwards
    };
    const Case cases[] = {
        {"Tovi2 change PIN", token::kKindTovi2, 0, "1234", {"Info: PIN changed successfully."}, "5678", "87654321"},
        {"Tovi2 change PIN, wrong PIN", token::kKindTovi2, 0, "9999", {"Error: PIN is incorrect."}, "1234",
         "87654321"},
        {"Tovi2 master PIN", token::kKindTovi2, 1, "87654321", {"Info: Master PIN changed successfully."}, "1234",
         "5678"},
        {"Tovi2 master PIN, wrong", token::kKindTovi2, 1, "1234", {"Error: Master PIN is incorrect."}, "1234",
         "87654321"},
        {"Tovi2 set PIN", token::kKindTovi2, 2, "87654321", {"Info: PIN changed successfully."}, "5678", "87654321"},
        {"Tovi2 set PIN, wrong master", token::kKindTovi2, 2, "1234", {"Error: Master PIN is incorrect."}, "1234",
         "87654321"},
        {"Tovi3 change PIN", token::kKindTovi3, 0, "1234", {"Info: PIN changed successfully."}, "5678", "87654321"},
        {"Tovi3 PUK", token::kKindTovi3, 1, "87654321", {"Info: PUK PIN changed successfully."}, "1234", "5678"},
        {"Tovi3 PUK refused", token::kKindTovi3, 1, "1111", {"Error: Setting PUK PIN failed."}, "1234", "87654321"},
        {"Tovi3 set PIN", token::kKindTovi3, 2, "87654321", {"Info: PIN changed successfully."}, "5678", "87654321"},
        {"Tovi3 set PIN, wrong PUK", token::kKindTovi3, 2, "1111", {"Error: Setting user PIN failed"}, "1234",
         "87654321"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rack_.tovi2.clear();
        rack_.tovi3.clear();
        rack_.of(c.kind) = {{"Carol"}};
        dialog().show();
        QRadioButton* radios[] = {dialog().changePinRadio(), dialog().changeMasterRadio(), dialog().setPinRadio()};
        chooseMode(radios[c.mode]);
        const int before = static_cast<int>(notifier_.messages().size());
        change(QString::fromLatin1(c.first), QStringLiteral("5678"));
        EXPECT_EQ(texts().mid(before), c.messages);
        const Token& t = rack_.of(c.kind)[0];
        EXPECT_EQ(t.pin, c.pin);
        EXPECT_EQ(t.master, c.master);
        EXPECT_EQ(t.forced, c.mode == 0 && std::string(c.pin) == "5678" ? 0 : 1) << "only a user-PIN change clears it";
        EXPECT_FALSE(t.open);
        // One token: the dialog hides after every attempt and empties its fields.
        EXPECT_FALSE(dialog().isVisible());
        EXPECT_TRUE(fieldsEmpty());
    }
}

// PINs reach the token whole: every byte of the UTF-8 form, also where the
// text has fewer characters than bytes.
TEST_F(ChangePinDialog, PinsGoAsTheirWholeUtf8Form) {
    const QString first = QString::fromUtf8("\xD0\xBF\xD0\xB8\xD0\xBD" "1");  // 4 characters, 7 bytes
    const QString fresh = QString::fromUtf8("\xC3\xA9t\xC3\xA9-42");     // 6 characters, 8 bytes
    for (int kind : {token::kKindTovi2, token::kKindTovi3}) {
        SCOPED_TRACE(kind);
        rack_.tovi2.clear();
        rack_.tovi3.clear();
        rack_.of(kind) = {{"Dora", first.toStdString()}};
        dialog().show();
        change(first, fresh);
        EXPECT_EQ(texts().back(), QStringLiteral("Info: PIN changed successfully."));
        EXPECT_EQ(rack_.of(kind)[0].pin, fresh.toStdString());
    }
}

TEST_F(ChangePinDialog, FlagWriteFailureComesAfterTheSuccess) {
    rack_.tovi2 = {{"Alice"}};
    rack_.tovi2[0].flagWriteFails = true;
    dialog().show();
    change(QStringLiteral("1234"), QStringLiteral("5678"));
    EXPECT_EQ(texts(), (QStringList{QStringLiteral("Info: PIN changed successfully."),
                                    QStringLiteral("Error: Error updating module.")}));
    EXPECT_EQ(rack_.tovi2[0].pin, "5678") << "the new PIN stays";
}

TEST_F(ChangePinDialog, SeveralTokens) {
    // Rows: the names, and the text of a nameless token; icons by name.
    rack_.tovi2 = {{"Alice"}, {""}, {"Manager"}, {"GRConfig-7"}};
    dialog().show();
    ASSERT_EQ(dialog().moduleCombo()->count(), 4);
    EXPECT_TRUE(dialog().moduleCombo()->isVisible());
    EXPECT_TRUE(dialog().moduleLabel()->isVisible());
    EXPECT_EQ(dialog().moduleCombo()->itemText(1), QStringLiteral("No Name Module (Please set this)"));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dialog().moduleCombo()->itemData(i).toInt(), i);
    const char* icons[] = {":/images/USB_GREEN.png", ":/images/USB_VIOLET.png", ":/images/USB_RED.png",
                           ":/images/USB_BLUE.png"};
    for (int i = 0; i < 4; ++i) {
        const QImage shown = dialog().moduleCombo()->itemIcon(i).pixmap(16, 16).toImage();
        EXPECT_FALSE(shown.isNull());
        EXPECT_EQ(shown, QIcon(QString::fromLatin1(icons[i])).pixmap(16, 16).toImage()) << icons[i];
    }
    EXPECT_FALSE(rack_.anyOpen()) << "listed tokens are closed";

    // The nameless one is found by its row.
    chooseRow(1);
    change(QStringLiteral("1234"), QStringLiteral("2468"));
    EXPECT_EQ(rack_.tovi2[1].pin, "2468");
    EXPECT_EQ(rack_.tovi2[0].pin, "1234");
    EXPECT_TRUE(dialog().isVisible()) << "several tokens: the dialog stays";
    EXPECT_TRUE(fieldsEmpty());
    EXPECT_FALSE(rack_.anyOpen());
}

TEST_F(ChangePinDialog, LastFailureShownAndSuccessClearsIt) {
    // The chosen token refuses the PIN; a later token that cannot be opened
    // leaves the last text.
    rack_.tovi2 = {{"Alice"}, {"Bob"}};
    dialog().show();
    rack_.tovi2[1].openResult = 31;
    chooseRow(0);
    change(QStringLiteral("0000"), QStringLiteral("5678"));
    EXPECT_EQ(texts(), QStringList{QStringLiteral("Error: Open device failed. Error code[31]")});
    EXPECT_TRUE(dialog().isVisible());
    EXPECT_FALSE(fieldsEmpty()) << "a failure keeps what was typed";

    // A token that cannot be opened before the chosen one: its text goes
    // with the later success.
    rack_.tovi2[1].openResult = 0;
    rack_.tovi2[0].openResult = 31;
    chooseRow(1);
    change(QStringLiteral("1234"), QStringLiteral("5678"));
    EXPECT_EQ(texts().mid(1), QStringList{QStringLiteral("Info: PIN changed successfully.")});
    EXPECT_EQ(rack_.tovi2[1].pin, "5678");
    EXPECT_TRUE(dialog().isVisible());
    EXPECT_TRUE(fieldsEmpty());
}

TEST_F(ChangePinDialog, TwoTokensOfOneNameOnlyTheChosenChanges) {
    rack_.tovi2 = {{"Twin"}, {"Twin"}};
    rack_.tovi2[1].pin = "1234";
    dialog().show();
    chooseRow(1);
    change(QStringLiteral("1234"), QStringLiteral("5678"));
    EXPECT_EQ(rack_.tovi2[0].pin, "1234");
    EXPECT_EQ(rack_.tovi2[1].pin, "5678");
    EXPECT_EQ(rack_.tovi2[0].forced, 1);
    EXPECT_EQ(rack_.tovi2[1].forced, 0);

    // A token that moved to another index since the listing is not taken
    // for the row: its name no longer gives the row's text.
    rack_.tovi2 = {{"Twin"}, {"Other"}};
    chooseRow(1);
    change(QStringLiteral("1234"), QStringLiteral("9999"));
    EXPECT_EQ(rack_.tovi2[0].pin, "1234");
    EXPECT_EQ(rack_.tovi2[1].pin, "1234");
    EXPECT_EQ(texts().size(), 1) << "no module matched: no box";
    EXPECT_TRUE(fieldsEmpty());
}

TEST_F(ChangePinDialog, SavedPinTokenEndsTheListing) {
    rack_.tovi2 = {{"Alice"}, {"Saved", "1234", "87654321", {}, true, 0, true}, {"Carol"}};
    dialog().show();
    ASSERT_EQ(dialog().moduleCombo()->count(), 1);
    EXPECT_EQ(dialog().moduleCombo()->itemText(0), QStringLiteral("Alice"));
    EXPECT_FALSE(dialog().moduleCombo()->isVisible()) << "the module row keeps its visibility";
    EXPECT_FALSE(rack_.anyOpen());

    // A saved-PIN token first: an empty list, and a change matches nothing.
    rack_.tovi2 = {{"Saved", "1234", "87654321", {}, true, 0, true}};
    dialog().show();
    EXPECT_EQ(dialog().moduleCombo()->count(), 0);
    change(QStringLiteral("1234"), QStringLiteral("5678"));
    EXPECT_TRUE(notifier_.messages().isEmpty());
    EXPECT_EQ(rack_.tovi2[0].pin, "1234");
    EXPECT_FALSE(dialog().isVisible());
}

TEST_F(ChangePinDialog, NoTokenAndHiding) {
    dialog().show();
    EXPECT_FALSE(dialog().moduleCombo()->isVisible());
    change(QStringLiteral("1234"), QStringLiteral("5678"));
    EXPECT_EQ(texts(), QStringList{QStringLiteral("Error: Module not found.")});
    EXPECT_TRUE(dialog().isVisible());

    fill(QStringLiteral("1234"), QStringLiteral("5678"), QStringLiteral("5678"));
    dialog().cancelButton()->click();
    EXPECT_FALSE(dialog().isVisible());
    EXPECT_TRUE(fieldsEmpty()) << "hiding empties the PIN fields";
}

TEST_F(ChangePinDialog, UsfModeFromTheOptions) {
    rack_.tovi2 = {{"Alice"}, {"Bob"}};
    dialog().show();
    ASSERT_TRUE(dialog().moduleCombo()->isVisible());
    dialog().hide();

    dialog().setUsfOptionsReader([](std::string&, std::string& path) {
        path = "/nonexistent/user.usf";
        return true;
    });
    dialog().setPinRadio()->setChecked(true);
    dialog().show();
    EXPECT_TRUE(dialog().usfMode());
    EXPECT_TRUE(dialog().changePinRadio()->isChecked());
    EXPECT_TRUE(dialog().changePinRadio()->isEnabled());
    EXPECT_FALSE(dialog().changeMasterRadio()->isEnabled());
    EXPECT_FALSE(dialog().setPinRadio()->isEnabled());
    EXPECT_FALSE(dialog().moduleCombo()->isVisible());
    EXPECT_FALSE(dialog().moduleLabel()->isVisible());

    // A file that cannot be opened.
    change(QStringLiteral("1234"), QStringLiteral("5678"));
    ASSERT_EQ(texts().size(), 1);
    EXPECT_TRUE(texts()[0].startsWith(QStringLiteral("Error: Setting User PIN failed.\nOpen USF file failed. Error code[")))
        << texts()[0].toStdString();
    EXPECT_TRUE(dialog().isVisible());

    // Options that could not be read: the box, and no dialog.
    dialog().hide();
    dialog().setUsfOptionsReader([](std::string& error, std::string&) {
        error = "Accessing registry failed.";
        return true;
    });
    dialog().show();
    EXPECT_FALSE(dialog().isVisible());
    EXPECT_EQ(texts().back(), QStringLiteral("Error: USF File info read error[Accessing registry failed.]"));
}

}  // namespace
}  // namespace corvan::ui
