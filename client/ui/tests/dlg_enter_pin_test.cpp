// The token PIN dialog on scripted tokens: the listing, the saved-PIN pass,
// the typed-PIN login with its error table, the USF road and the hand-out
// rules.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QVector>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/ui/testbench/testbench.h"
#include "client/ui/tests/scripted_tokens.h"
#include "client/ui/widgets/line_edit_eye.h"
#include "client/ui/widgets/dlg_enter_pin.h"

namespace corvan::ui {
namespace {

using testing::Bench;
using testing::FakeLogin;
using testing::TokenSpec;

class PinDialog : public ::testing::Test {
protected:
    PinDialog() {
        dialog_.setSavedPinKey(client::settings::SavedPinKey{});
        dialog_.setUsfOptionsReader([this](std::string& error, std::string& path) {
            error = usfError_;
            path = usfPath_;
            return usfMode_;
        });
    }

    // The dialog's fixed size follows its module row; changing a shown
    // window's size limits makes the offscreen plugin complain that it
    // cannot pass them on (the gallery shows the real result).
    testbench::ExpectQtWarnings sizeHints_{QStringLiteral("propagateSizeHints")};
    testbench::ScriptedNotifier notifier_;
    Bench bench_;
    bool usfMode_ = false;
    std::string usfError_;
    std::string usfPath_ = "/home/user/user.usf";
    GDlgEnterPIN dialog_{nullptr, [this](int kind) { return std::make_shared<FakeLogin>(bench_, kind); }};
    // What the receivers got.
    QVector<token::LoginType*> logined_;
    QVector<token::LoginType*> policy_;
    QVector<bool> admin_;
    QMetaObject::Connection c1_ = QObject::connect(&dialog_, &GDlgEnterPIN::toviLogined, [this](token::LoginType* m) { logined_.append(m); });
    QMetaObject::Connection c2_ = QObject::connect(&dialog_, &GDlgEnterPIN::showDlgModernPolicy, [this](token::LoginType* m) { policy_.append(m); });
    QMetaObject::Connection c3_ = QObject::connect(&dialog_, &GDlgEnterPIN::adminLoginSIG, [this](bool m) { admin_.append(m); });

    QStringList boxes() const {
        QStringList out;
        for (const auto& m : notifier_.messages()) out << m.message.title + QLatin1Char('|') + m.message.text;
        return out;
    }
    static token::LoginType* handed(const QVector<token::LoginType*>& got) { return got.isEmpty() ? nullptr : got.last(); }
    void typeAndOk(const QString& pin) {
        QTest::keyClicks(dialog_.pinEdit(), pin);
        QTest::mouseClick(dialog_.okButton(), Qt::LeftButton);
    }
};

TEST_F(PinDialog, TextsAndFields) {
    EXPECT_EQ(dialog_.windowTitle(), QStringLiteral("Corvan"));
    EXPECT_EQ(dialog_.pinEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog_.pinEdit()->maxLength(), 16);
    EXPECT_TRUE(dialog_.okButton()->isDefault());
    EXPECT_TRUE(dialog_.isModal());
    EXPECT_TRUE(dialog_.moduleType().isEmpty());
    dialog_.setModuleType(QString());
    EXPECT_EQ(dialog_.moduleType(), QStringLiteral("Any"));
}

// The saved-PIN pass of show(): which token logs in at once, what is listed
// and whether the dialog opens.
TEST_F(PinDialog, SavedPinPass) {
    struct Case {
        const char* what;
        std::vector<TokenSpec> tokens;
        bool handedOut;
        int openIndex;  // of the handed-out object
        std::vector<std::string> calls;
        int boxes;
    };
    const Case cases[] = {
        {"one token with a saved PIN", {{"Alpha", "1", true}}, true, 0, {"saved:0"}, 0},
        {"second of two has a saved PIN", {{"Alpha"}, {"Beta", "1", true}}, true, 1, {"saved:1"}, 0},
        {"failing saved PIN ends the search",
         {{"Alpha", "1", true, false}, {"Beta"}, {"Gamma", "1", true}},
         false,
         -1,
         {"saved:0"},
         1},
        {"no saved PIN", {{"Alpha"}, {"Beta"}}, false, -1, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bench_ = Bench{};
        bench_.tovi2 = c.tokens;
        logined_.clear();
        const int boxesBefore = notifier_.messages().size();
        dialog_.show(0);
        EXPECT_EQ(dialog_.moduleCombo()->count(), static_cast<int>(c.tokens.size()));
        EXPECT_EQ(bench_.calls, c.calls);
        EXPECT_EQ(notifier_.messages().size() - boxesBefore, c.boxes);
        EXPECT_EQ(dialog_.isVisible(), !c.handedOut);
        ASSERT_EQ(logined_.size(), c.handedOut ? 1 : 0);
        if (c.handedOut) {
            EXPECT_EQ(static_cast<FakeLogin*>(handed(logined_))->openIndex(), c.openIndex);
        }
        dialog_.hide();
    }
    EXPECT_EQ(boxes().last(), QStringLiteral("Login Error|The saved PIN is incorrect.\nRepeated failure may lock the token."));
}

TEST_F(PinDialog, ListingRowsIconsAndVisibility) {
    bench_.tovi2 = {{"Manager"}, {""}, {"GRConfig-7"}, {"Field", "1", false, true, 1, false}, {"Ops"}};
    dialog_.show(0);
    QComboBox* combo = dialog_.moduleCombo();
    ASSERT_EQ(combo->count(), 4);  // the token that does not open is not listed
    EXPECT_EQ(combo->itemText(0), QStringLiteral("Manager"));
    EXPECT_EQ(combo->itemText(1), QStringLiteral("Module name not set"));
    EXPECT_EQ(combo->itemData(3).toInt(), 4);
    EXPECT_FALSE(combo->itemIcon(1).isNull());
    EXPECT_TRUE(combo->isVisible());
    EXPECT_TRUE(dialog_.moduleLabel()->isVisible());
    dialog_.hide();
    bench_.tovi2 = {{"Solo"}};
    dialog_.show(0);
    EXPECT_FALSE(combo->isVisible());
    EXPECT_EQ(combo->count(), 1);
}

// The chosen token is found by the row's index data (and its name when it
// has one); the others are closed unverified.
TEST_F(PinDialog, ChosenTokenByRowData) {
    bench_.tovi2 = {{"Alpha", "1111"}, {"", "2222"}, {"", "3333"}};
    dialog_.show(0);
    dialog_.moduleCombo()->setCurrentIndex(2);
    typeAndOk(QStringLiteral("3333"));
    EXPECT_EQ(bench_.calls, (std::vector<std::string>{"pin:2:3333"}));
    ASSERT_EQ(logined_.size(), 1);
    EXPECT_EQ(static_cast<FakeLogin*>(handed(logined_))->openIndex(), 2);
    EXPECT_FALSE(dialog_.isVisible());
    EXPECT_TRUE(dialog_.pinEdit()->text().isEmpty());
}

// The PIN reaches the token as its whole UTF-8 form with its byte length.
TEST_F(PinDialog, PinIsPassedAsUtf8Bytes) {
    bench_.tovi2 = {{"Alpha", "p\xC3\xA4\xC3\x9F"}};
    dialog_.show(0);
    dialog_.pinEdit()->setText(QString::fromUtf8("p\xC3\xA4\xC3\x9F"));
    QTest::mouseClick(dialog_.okButton(), Qt::LeftButton);
    EXPECT_EQ(bench_.calls, (std::vector<std::string>{"pin:0:p\xC3\xA4\xC3\x9F"}));
    EXPECT_EQ(logined_.size(), 1);
}

TEST_F(PinDialog, WrongPinErrorTable) {
    struct Case {
        int kind;
        int result;
        const char* text;
    };
    const Case cases[] = {
        {token::kKindTovi2, 27011, "Your PIN is blocked."},
        {token::kKindTovi2, 4155, "Error finding proper module."},
        {token::kKindTovi3, 0x63C2, "Your PIN will be blocked after [2] more unsuccessful retries.\nRepeated failure may lock the token."},
        {token::kKindTovi2, 0x63C2, "The entered PIN is incorrect.\nRepeated failure may lock the token."},
        {token::kKindTovi3, 27011, "Your PIN is blocked."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        bench_ = Bench{};
        bench_.tokens(c.kind) = {{"Alpha", "1111", false, true, c.result}};
        dialog_.show(0);
        typeAndOk(QStringLiteral("9999"));
        EXPECT_EQ(boxes().last(), QStringLiteral("Login Error|") + QString::fromUtf8(c.text));
        EXPECT_TRUE(logined_.isEmpty());
        EXPECT_TRUE(dialog_.isVisible());  // shown again for the next try
        EXPECT_TRUE(dialog_.pinEdit()->text().isEmpty());
        dialog_.hide();
    }
}

TEST_F(PinDialog, NoTokenAndEmptyPin) {
    dialog_.show(0);
    EXPECT_TRUE(dialog_.isVisible());
    EXPECT_EQ(dialog_.moduleCombo()->count(), 0);
    QTest::mouseClick(dialog_.okButton(), Qt::LeftButton);
    EXPECT_EQ(boxes().last(), QStringLiteral("Error|Please enter PIN."));
    std::shared_ptr<token::LoginType> module;
    QTest::keyClicks(dialog_.pinEdit(), QStringLiteral("1"));
    EXPECT_EQ(dialog_.loginModule(module, false, 0), -2);
    EXPECT_EQ(boxes().last(), QStringLiteral("Error|Module not found."));
}

// adminLoginSIG: none before the network settings set the type, one before
// every token hand-out after that, never for a USF. The caller mode picks
// the receiver.
TEST_F(PinDialog, HandOutSignals) {
    bench_.tovi2 = {{"Manager", "1", true}};
    dialog_.show(1);
    EXPECT_EQ(policy_.size(), 1);
    EXPECT_TRUE(admin_.isEmpty());
    dialog_.setModuleType(QString());
    dialog_.show(0);
    EXPECT_EQ(logined_.size(), 1);
    ASSERT_EQ(admin_.size(), 1);
    EXPECT_TRUE(admin_.last());
    dialog_.show(1);
    EXPECT_EQ(policy_.size(), 2);
    EXPECT_EQ(admin_.size(), 2);

    usfMode_ = true;
    dialog_.show(0);
    EXPECT_TRUE(dialog_.isVisible());
    EXPECT_FALSE(dialog_.moduleCombo()->isVisible());
    typeAndOk(QStringLiteral("x"));
    EXPECT_EQ(logined_.size(), 2);
    EXPECT_EQ(admin_.size(), 2);
    EXPECT_EQ(bench_.usfPath, usfPath_);
}

TEST_F(PinDialog, UsfRoad) {
    usfMode_ = true;
    usfError_ = "Accessing registry failed.";
    dialog_.show(0);
    EXPECT_FALSE(dialog_.isVisible());
    EXPECT_EQ(boxes().last(), QStringLiteral("Error|USF File info read error[Accessing registry failed.]"));

    usfError_.clear();
    bench_.usfOpenResult = 1234;
    dialog_.show(1);
    typeAndOk(QStringLiteral("x"));
    EXPECT_FALSE(dialog_.isVisible());
    EXPECT_EQ(boxes().last(), QStringLiteral("Error|Opening User Security File failed [1234]."));
    EXPECT_TRUE(policy_.isEmpty());

    bench_.usfOpenResult = 0;
    dialog_.show(1);
    typeAndOk(QStringLiteral("x"));
    EXPECT_EQ(policy_.size(), 1);
    EXPECT_TRUE(logined_.isEmpty());
}

// A handed-out object outlives the dialog's later attempts; only the next
// hand-out to the same receiver lets the previous one go.
TEST_F(PinDialog, HandedOutObjectSurvivesNewAttempts) {
    bench_.tovi2 = {{"Alpha", "1", true}};
    dialog_.show(0);
    ASSERT_EQ(logined_.size(), 1);
    auto* first = static_cast<FakeLogin*>(handed(logined_));
    bench_.tovi2[0].saved = false;
    dialog_.show(0);
    typeAndOk(QStringLiteral("0000"));  // a failed attempt
    dialog_.show(1);
    EXPECT_EQ(first->openIndex(), 0);  // still open and alive
    EXPECT_EQ(dialog_.handedOut(0).get(), first);
    EXPECT_EQ(bench_.liveObjects, 1);
}

}  // namespace
}  // namespace corvan::ui
