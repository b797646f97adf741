// The modern-policies dialog on an in-memory token: its two openings, what
// Ok and Cancel write and close, and how a missing token, a failed write and
// a list that could not be read keep the user's edits.
#include <gtest/gtest.h>

#include <QAction>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <set>

#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/policy_editor/modern/modern_policies_tab.h"
#include "client/policy_editor/modern/modern_policy_wiring.h"
#include "client/policy_editor/tests/modern_fixture.h"
#include "client/ui/widgets/common_actions.h"
#include "client/ui/widgets/dlg_enter_pin.h"

namespace corvan::policy_editor::testing {
namespace {

using ModernDialogTest = ModernPolicyTest;
using Space = PolicyToken::Space;

// The two files of each list: server 4608 and 5150, user 6017 and 6622.
const std::set<token::TokenMemoryId> kEveryPolicyFile = {4608, 5150, 6017, 6622};

void clickOk(DlgModernPolicy& dialog) {
    QTest::mouseClick(dialog.buttonBox()->button(QDialogButtonBox::Ok), Qt::LeftButton);
}
void clickCancel(DlgModernPolicy& dialog) {
    QTest::mouseClick(dialog.buttonBox()->button(QDialogButtonBox::Cancel), Qt::LeftButton);
}

TEST_F(ModernDialogTest, WindowListAndLegend) {
    DlgModernPolicy& d = *dialog_;
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Modern Policies"));
    EXPECT_EQ(d.minimumSize(), QSize(600, 500));
    EXPECT_EQ(d.maximumSize(), QSize(600, 500));
    EXPECT_TRUE(d.isModal());
    EXPECT_EQ(d.windowType(), Qt::Dialog);
    EXPECT_TRUE(d.windowFlags().testFlag(Qt::WindowSystemMenuHint));
    EXPECT_FALSE(d.windowFlags() & (Qt::WindowMinMaxButtonsHint | Qt::WindowContextHelpButtonHint));
    EXPECT_TRUE(d.buttonBox()->button(QDialogButtonBox::Ok)->isDefault());

    QStringList texts;
    QList<QColor> swatches;
    for (const QLabel* label : d.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!label->text().isEmpty()) texts << label->text();
        if (label->size() == QSize(15, 15)) swatches << label->palette().color(QPalette::Inactive, QPalette::Window);
    }
    EXPECT_EQ(texts, (QStringList{"Host-Host Tunnel: ", "Host Firewall Policy:"}));
    EXPECT_EQ(swatches, (QList<QColor>{QColor(225, 255, 170), QColor(255, 255, 200)}));

    QTreeWidget& t = tree();
    QStringList headers;
    for (int i = 0; i < t.columnCount(); ++i) headers << t.headerItem()->text(i);
    EXPECT_EQ(headers, (QStringList{"Name", "Service", "Security Profile", "Source", "Destination", "Description",
                                    "Order", "TID", "Assignments"}));
    QList<int> hidden;
    for (int i = 0; i < t.columnCount(); ++i)
        if (t.isColumnHidden(i)) hidden << i;
    EXPECT_EQ(hidden, (QList<int>{2, 5, 6, 8}));
    EXPECT_EQ(t.iconSize(), QSize(36, 36));
    QStringList actions;
    for (const QAction* a : t.actions()) actions << a->text();
    EXPECT_EQ(actions, (QStringList{"Add...", "Edit...", "Delete", "Enable/Disable", "Copy Policy"}));
    EXPECT_EQ(list().importButton()->toolTip(), QStringLiteral("Import from file"));
    EXPECT_EQ(list().exportButton()->toolTip(), QStringLiteral("Export to file"));
}

TEST_F(ModernDialogTest, LoggedInOpensAtOnceOtherwiseThePinDialogComesFirst) {
    QSignalSpy pinAsked(dialog_.get(), &DlgModernPolicy::showDlgEnterPIN);

    dialog_->showModernPolicies(&token_);
    ASSERT_EQ(pinAsked.count(), 1);
    EXPECT_EQ(pinAsked[0][0].toUInt(), 1u);
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(dialog_->policyManager(), nullptr);

    // The PIN dialog's answer opens with caller 3, which clears the flag.
    dialog_->changeLoginStatus(true);
    dialog_->showModernPolicyDialog(&token_);
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_EQ(dialog_->login(), &token_);
    EXPECT_NE(dialog_->policyManager(), nullptr);
    EXPECT_FALSE(dialog_->loggedIn());
    clickCancel(*dialog_);

    // Logged in: the menu opens the dialog on the session's login object.
    dialog_->changeLoginStatus(true);
    dialog_->showModernPolicies(&token_);
    EXPECT_EQ(pinAsked.count(), 1);
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_TRUE(dialog_->loggedIn());
    EXPECT_NE(dialog_->policyManager(), nullptr);
    EXPECT_TRUE(notifier_.messages().isEmpty());
}

TEST_F(ModernDialogTest, EveryOpeningHasANewManagerAndRereadsBothLists) {
    storeFile(1, 1, {policyRecord(1, 1, 1, "first")});
    open();
    EXPECT_EQ(token_.readIds(), kEveryPolicyFile);
    EXPECT_NE(row("first"), nullptr);
    clickCancel(*dialog_);
    EXPECT_EQ(dialog_->policyManager(), nullptr);
    EXPECT_FALSE(dialog_->isVisible());

    storeFile(1, 1, {policyRecord(1, 1, 1, "second")});
    storeFile(0, 2, {policyRecord(2, 0, 2, "server")});
    open();
    EXPECT_EQ(token_.readIds(), kEveryPolicyFile);
    EXPECT_EQ(treeOutline(&tree()), (QStringList{"Module Authenticated Policies: [1]", "  server",
                                                 "Module Attached Policies: [1]", "  second"}));
}

TEST_F(ModernDialogTest, OkWithAnUnchangedListWritesNothingAndDropsTheManager) {
    storeFile(1, 1, {policyRecord(1, 1, 1, "keep")});
    open();
    clickOk(*dialog_);
    EXPECT_EQ(token_.writes(), 0);
    EXPECT_EQ(dialog_->policyManager(), nullptr);
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(token_.closes, 0);  // a token stays open
    EXPECT_TRUE(notifier_.messages().isEmpty());
}

TEST_F(ModernDialogTest, OkAfterAChangeWritesTheUserListOnce) {
    storeFile(1, 1, {policyRecord(1, 1, 1, "a"), policyRecord(3, 1, 1, "b")});
    storeFile(0, 1, {policyRecord(5, 0, 1, "server")});
    open();
    ASSERT_TRUE(dialog_->policyManager()->togglePolicyEnabled(3));
    list().setModifyFlag();
    clickOk(*dialog_);
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_FALSE(list().isModified());  // the written list is the stored one
    EXPECT_EQ(token_.writes(), 2);  // list 1's two files, list 0 untouched
    for (const auto& call : token_.calls) {
        if (call.write) {
            EXPECT_TRUE(call.id == 6017 || call.id == 6622) << call.id;
        }
    }
    const auto stored = readFile(1, 1);
    ASSERT_EQ(idsOf(stored), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(stored[1].Enablity, 0);

    // The flag starts clear at the next opening: Ok writes nothing more.
    token_.calls.clear();
    open();
    clickOk(*dialog_);
    EXPECT_EQ(token_.writes(), 0);
}

TEST_F(ModernDialogTest, MissingTokenAtOkKeepsTheDialogAndTheEditsUntilItIsBack) {
    storeFile(1, 1, {policyRecord(1, 1, 1, "a")});
    open();
    policy::ModulePolicyManager* manager = dialog_->policyManager();
    manager->addUserPolicy(policyRecord(3, 1, 1, "new"));
    list().FillModernPoliciesTab();
    list().setModifyFlag();

    token_.attached = false;
    clickOk(*dialog_);
    ASSERT_EQ(notifier_.messages().size(), 1);
    EXPECT_EQ(notifier_.messages()[0].message.kind, ui::MessageKind::Critical);
    EXPECT_EQ(notifier_.messages()[0].message.title, QStringLiteral("Error"));
    EXPECT_EQ(notifier_.messages()[0].message.text,
              QStringLiteral("There is a problem working with module. Please try again."));
    EXPECT_EQ(token_.writes(), 0);
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_EQ(dialog_->policyManager(), manager);
    EXPECT_NE(row("new"), nullptr);

    token_.attached = true;
    clickOk(*dialog_);
    EXPECT_EQ(notifier_.messages().size(), 1);
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(idsOf(readFile(1, 1)), (std::vector<std::uint32_t>{1, 3}));
}

TEST_F(ModernDialogTest, FailedWriteKeepsTheDialogOpen) {
    open();
    // Six records for one file: the token files refuse them.
    for (std::uint32_t id = 1; id <= 6; ++id) dialog_->policyManager()->addUserPolicy(policyRecord(id, 1, 1, "p"));
    list().setModifyFlag();
    clickOk(*dialog_);
    ASSERT_EQ(notifier_.messages().size(), 1);
    EXPECT_EQ(notifier_.messages()[0].message.text,
              QStringLiteral("There is a problem working with module. Please try again."));
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_NE(dialog_->policyManager(), nullptr);
    EXPECT_TRUE(list().isModified());

    // Cancel drops the edits.
    clickCancel(*dialog_);
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(dialog_->policyManager(), nullptr);
}

TEST_F(ModernDialogTest, UnreadableUserListIsReplacedOnlyWhenTheUserSaysSo) {
    storeFile(1, 1, {policyRecord(1, 1, 1, "readable")});
    auto& area = token_.area(Space::kProtected, 6622);
    std::fill(area.begin(), area.end(), 0x5A);  // not an envelope
    const auto unreadable = area;

    open();
    ASSERT_EQ(notifier_.messages().size(), 1);
    EXPECT_EQ(notifier_.messages()[0].message.text,
              QStringLiteral("There is a problem working with module. Please try again."));
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_NE(row("readable"), nullptr);  // what could be read is shown

    dialog_->policyManager()->addUserPolicy(policyRecord(3, 1, 2, "edit"));
    list().FillModernPoliciesTab();
    list().setModifyFlag();

    notifier_.answerNext(QMessageBox::No);
    clickOk(*dialog_);
    ASSERT_EQ(notifier_.messages().size(), 2);
    const ui::Message& question = notifier_.messages()[1].message;
    EXPECT_EQ(question.kind, ui::MessageKind::Question);
    EXPECT_EQ(question.buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(question.text, QString::fromLatin1(kReplaceUnreadableText));
    EXPECT_EQ(token_.writes(), 0);
    EXPECT_EQ(token_.area(Space::kProtected, 6622), unreadable);
    EXPECT_TRUE(dialog_->isVisible());

    notifier_.answerNext(QMessageBox::Yes);
    clickOk(*dialog_);
    EXPECT_EQ(notifier_.messages().size(), 3);
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(idsOf(readFile(1, 2)), std::vector<std::uint32_t>{3});
    EXPECT_EQ(idsOf(readFile(1, 1)), std::vector<std::uint32_t>{1});
}

TEST_F(ModernDialogTest, UnchangedOkAfterAnUnreadableListAsksNothing) {
    auto& area = token_.area(Space::kFree, 6017);
    std::fill(area.begin(), area.end(), 0x5A);
    open();
    EXPECT_EQ(notifier_.messages().size(), 1);
    clickOk(*dialog_);
    EXPECT_EQ(notifier_.messages().size(), 1);
    EXPECT_EQ(token_.writes(), 0);
    EXPECT_FALSE(dialog_->isVisible());
}

TEST_F(ModernDialogTest, UserSecurityFileIsClosedAndNeverWritten) {
    PolicyToken usf(token::kKindUSF);
    for (bool ok : {true, false}) {
        dialog_->showModernPolicyDialog(&usf, 1);
        // Editing is off for a file.
        EXPECT_FALSE(list().actionButtons()->addButton()->isEnabled());
        EXPECT_FALSE(list().actionButtons()->deleteButton()->isEnabled());
        for (QPushButton* b : {list().importButton(), list().exportButton(), list().upButton(), list().downButton()})
            EXPECT_FALSE(b->isEnabled());
        EXPECT_EQ(tree().contextMenuPolicy(), Qt::NoContextMenu);

        dialog_->policyManager()->addUserPolicy(policyRecord(1, 1, 1, "x"));
        list().setModifyFlag();
        usf.closes = 0;
        if (ok) {
            clickOk(*dialog_);
        } else {
            clickCancel(*dialog_);
        }
        EXPECT_EQ(usf.closes, 1) << ok;
        EXPECT_EQ(usf.writes(), 0) << ok;
        EXPECT_FALSE(dialog_->isVisible()) << ok;
        EXPECT_EQ(dialog_->policyManager(), nullptr) << ok;
    }

    // A token switches editing back on.
    open();
    EXPECT_TRUE(list().actionButtons()->addButton()->isEnabled());
    EXPECT_TRUE(list().importButton()->isEnabled());
    EXPECT_EQ(tree().contextMenuPolicy(), Qt::ActionsContextMenu);
}

TEST_F(ModernDialogTest, EscapeClosesLikeCancel) {
    open();
    QTest::keyClick(dialog_.get(), Qt::Key_Escape);
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(dialog_->policyManager(), nullptr);
    EXPECT_EQ(token_.writes(), 0);
}

}  // namespace
}  // namespace corvan::policy_editor::testing

namespace corvan::policy_editor::testing {
namespace {

TEST_F(ModernDialogTest, PinDialogWiringOpensTheDialogWithCaller3) {
    ui::GDlgEnterPIN pin;
    // A file login whose options cannot be read: the PIN dialog says so and
    // stays closed, which is all this test needs of it.
    pin.setUsfOptionsReader([](std::string& error, std::string&) {
        error = "unreadable";
        return true;
    });
    connectPinDialog(dialog_.get(), &pin);

    dialog_->showModernPolicies(&token_);
    EXPECT_EQ(pin.callerMode(), 1u);
    ASSERT_EQ(notifier_.messages().size(), 1);
    EXPECT_FALSE(dialog_->isVisible());

    dialog_->changeLoginStatus(true);
    Q_EMIT pin.showDlgModernPolicy(&token_);
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_EQ(dialog_->login(), &token_);
    EXPECT_FALSE(dialog_->loggedIn());
}

}  // namespace
}  // namespace corvan::policy_editor::testing
