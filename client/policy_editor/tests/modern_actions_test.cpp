// The policy list's actions: which row they act on, their questions and
// failure boxes, what each does to the manager's user list and the modified
// flag, the editors and the wizard they open, and the tree's context menu.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QIcon>
#include <QImage>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <functional>
#include <string>
#include <vector>

#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/policy_editor/modern/modern_policies_tab.h"
#include "client/policy_editor/tests/modern_fixture.h"
#include "client/policy_editor/wizard/policy_wizard.h"
#include "client/ui/widgets/common_actions.h"

namespace corvan::policy_editor::testing {
namespace {

// An editor as the list sees it: a dialog with the two signals. When run it
// stores nothing, emits both signals and closes, and it deletes itself when
// closed.
class EditorStub : public QDialog {
    Q_OBJECT
public:
    EditorStub() {
        setAttribute(Qt::WA_DeleteOnClose);
        QTimer::singleShot(0, this, [this] {
            Q_EMIT policiesChanged();
            Q_EMIT newpolicyAdded();
            accept();
        });
    }
Q_SIGNALS:
    void newpolicyAdded();
    void policiesChanged();
};

// A dialog without the signals, closed as soon as it runs.
QDialog* closingDialog() {
    auto* dialog = new QDialog();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QTimer::singleShot(0, dialog, &QDialog::reject);
    return dialog;
}

struct EditorCall {
    std::string kind;  // "tunnel" or "firewall"
    DlgModernPolicy* owner;
    int id;
    QString name;
    unsigned int type;
};

bool samePicture(const QIcon& icon, const QString& path) {
    return !icon.isNull() && icon.pixmap(16, 16).toImage() == QIcon(path).pixmap(16, 16).toImage();
}

QStringList actionTexts(const QWidget& widget) {
    QStringList texts;
    for (const QAction* action : widget.actions()) texts << action->text();
    return texts;
}

class ModernActionsTest : public ModernPolicyTest {
protected:
    // Editors are recorded and stand-ins run in their place.
    void recordEditors(std::function<QDialog*()> make = [] { return new EditorStub(); }) {
        list().openTunnelEditor = [this, make](DlgModernPolicy* owner, int id, const QString& name,
                                               unsigned int type) {
            editorCalls_.push_back({"tunnel", owner, id, name, type});
            return make();
        };
        list().openFirewallEditor = [this, make](int id, const QString& name, DlgModernPolicy* owner) {
            editorCalls_.push_back({"firewall", owner, id, name, 3});
            return make();
        };
    }
    void select(const QString& name) {
        QTreeWidgetItem* r = row(name);
        ASSERT_NE(r, nullptr) << name.toStdString();
        tree().clearSelection();
        r->setSelected(true);
    }
    QTreeWidgetItem* category(int index) { return tree().topLevelItem(index); }

    std::vector<EditorCall> editorCalls_;
};

TEST_F(ModernActionsTest, NoSelectionOrACategoryRowDoesNothingAndAsksNothing) {
    storeFile(0, 2, {policyRecord(1, 0, 2, "srv")});
    storeFile(1, 2, {policyRecord(11, 1, 2, "u1"), policyRecord(12, 1, 2, "u2")});
    storeFile(1, 1, {policyRecord(13, 1, 1, "a1"), policyRecord(14, 1, 1, "a2")});
    open();
    recordEditors();
    notifier_.setDefaultAnswer(QMessageBox::Yes);
    const QStringList before = treeOutline(&tree());

    struct Action {
        const char* name;
        void (ModernPoliciesTab::*slot)();
    };
    const Action actions[] = {
        {"edit", &ModernPoliciesTab::showEditPolicy}, {"delete", &ModernPoliciesTab::deletePolicy},
        {"status", &ModernPoliciesTab::disablePolicy}, {"copy", &ModernPoliciesTab::copyPolicy},
        {"up", &ModernPoliciesTab::orderMoveUp},      {"down", &ModernPoliciesTab::orderMoveDown},
    };
    for (const bool categorySelected : {false, true}) {
        tree().clearSelection();
        if (categorySelected) category(0)->setSelected(true);
        for (const Action& action : actions) {
            (list().*action.slot)();
            const std::string what = std::string(action.name) + (categorySelected ? " on a category" : " unselected");
            EXPECT_TRUE(notifier_.messages().isEmpty()) << what;
            EXPECT_TRUE(editorCalls_.empty()) << what;
            EXPECT_FALSE(list().isModified()) << what;
            EXPECT_EQ(treeOutline(&tree()), before) << what;
            EXPECT_EQ(idsOf(dialog_->policyManager()->getUserPolicies()), (std::vector<std::uint32_t>{11, 12, 13, 14}))
                << what;
        }
    }
    EXPECT_EQ(list().selectedPolicyId(), 0u);
}

TEST_F(ModernActionsTest, ConfirmedDeleteRemovesTheRowAndOkWritesTheUserList) {
    storeFile(1, 2, {policyRecord(11, 1, 2, "u1"), policyRecord(12, 1, 2, "u2")});
    open();

    // No keeps everything.
    select("u1");
    notifier_.answerNext(QMessageBox::No);
    list().deletePolicy();
    ASSERT_EQ(notifier_.messages().size(), 1);
    const ui::Message& question = notifier_.messages()[0].message;
    EXPECT_EQ(question.kind, ui::MessageKind::Question);
    EXPECT_EQ(question.title, QStringLiteral("Delete"));
    EXPECT_EQ(question.text, QStringLiteral("Are you sure?"));
    EXPECT_EQ(question.buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_NE(row("u1"), nullptr);
    EXPECT_FALSE(list().isModified());

    select("u1");
    notifier_.answerNext(QMessageBox::Yes);
    list().deletePolicy();
    EXPECT_EQ(notifier_.messages().size(), 2);
    EXPECT_EQ(treeOutline(&tree()), (QStringList{"Module Authenticated Policies: [1]", "  u2"}));
    EXPECT_TRUE(list().isModified());
    EXPECT_EQ(idsOf(dialog_->policyManager()->getUserPolicies()), (std::vector<std::uint32_t>{12}));

    QTest::mouseClick(dialog_->buttonBox()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    EXPECT_EQ(idsOf(readFile(1, 2)), (std::vector<std::uint32_t>{12}));
}

TEST_F(ModernActionsTest, ManagerRefusalsShowTheirBoxesAndChangeNothing) {
    struct Case {
        const char* what;
        void (ModernPoliciesTab::*slot)();
        ui::MessageKind kind;
        const char* title;
        const char* text;
    };
    const Case cases[] = {
        {"delete", &ModernPoliciesTab::deletePolicy, ui::MessageKind::Information, "Error on Delete",
         "Error on delete policy:\n"},
        {"status", &ModernPoliciesTab::disablePolicy, ui::MessageKind::Information, "Error on Disable/Enable",
         "Error on change status of policy:\n"},
        {"copy", &ModernPoliciesTab::copyPolicy, ui::MessageKind::Critical, "Error on Copy",
         "Error on copy policy:\nExceed maximum policy number"},
    };
    storeFile(1, 2, {policyRecord(11, 1, 2, "u1")});
    open();
    for (const Case& c : cases) {
        select("u1");
        // The row's policy is no longer in the manager's list.
        dialog_->policyManager()->setUserPolicies({policyRecord(12, 1, 2, "other")});
        ui::testbench::ScriptedNotifier notifier;
        notifier.answerNext(QMessageBox::Yes);
        (list().*c.slot)();
        ASSERT_EQ(notifier.messages().size(), 2) << c.what;
        const ui::Message& box = notifier.messages()[1].message;
        EXPECT_EQ(box.kind, c.kind) << c.what;
        EXPECT_EQ(box.title, QString::fromLatin1(c.title)) << c.what;
        EXPECT_EQ(box.text, QString::fromLatin1(c.text)) << c.what;
        EXPECT_EQ(box.buttons, QMessageBox::Ok) << c.what;
        EXPECT_FALSE(list().isModified()) << c.what;
        EXPECT_EQ(idsOf(dialog_->policyManager()->getUserPolicies()), (std::vector<std::uint32_t>{12})) << c.what;
    }
}

TEST_F(ModernActionsTest, DisablingShowsTheCancelPictureAndGreyTexts) {
    storeFile(1, 1, {policyRecord(11, 1, 1, "u1")});
    open();
    select("u1");
    notifier_.answerNext(QMessageBox::Yes);
    list().disablePolicy();
    ASSERT_EQ(notifier_.messages().size(), 1);
    EXPECT_EQ(notifier_.messages()[0].message.title, QStringLiteral("Disable/Enable"));
    EXPECT_EQ(notifier_.messages()[0].message.text, QStringLiteral("Are you sure?"));
    const QTreeWidgetItem* r = row("u1");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(samePicture(r->icon(kColumnName), QStringLiteral(":/Images/16x16/cancle.png")));
    EXPECT_EQ(r->foreground(kColumnService).color(), QColor(208, 208, 208));
    EXPECT_TRUE(list().isModified());
    EXPECT_EQ(dialog_->policyManager()->getUserPolicies().at(0).Enablity, 0);

    // And back.
    select("u1");
    notifier_.answerNext(QMessageBox::Yes);
    list().disablePolicy();
    EXPECT_TRUE(samePicture(row("u1")->icon(kColumnName), QStringLiteral(":/Images/16x16/ok.png")));
    EXPECT_EQ(dialog_->policyManager()->getUserPolicies().at(0).Enablity, 1);
}

TEST_F(ModernActionsTest, CopyAddsARowUntilTheCategoryIsFull) {
    storeFile(1, 1, {policyRecord(11, 1, 1, "u1"), policyRecord(12, 1, 1, "u2"), policyRecord(13, 1, 1, "u3"),
                     policyRecord(15, 1, 1, "u5")});
    open();
    select("u1");
    notifier_.answerNext(QMessageBox::Yes);
    list().copyPolicy();
    ASSERT_EQ(notifier_.messages().size(), 1);
    EXPECT_EQ(notifier_.messages()[0].message.title, QStringLiteral("Copy"));
    EXPECT_TRUE(list().isModified());
    ASSERT_EQ(category(0)->childCount(), 5);
    EXPECT_EQ(category(0)->text(kColumnName), QStringLiteral("Module Attached Policies: [5]"));
    EXPECT_EQ(dialog_->policyManager()->getUserPolicies().size(), 5u);

    // Five policies in the category: the copy is refused.
    list().clearModifyFlag();
    const QStringList full = treeOutline(&tree());
    select("u2");
    notifier_.answerNext(QMessageBox::Yes);
    list().copyPolicy();
    ASSERT_EQ(notifier_.messages().size(), 3);
    EXPECT_EQ(notifier_.messages()[2].message.kind, ui::MessageKind::Critical);
    EXPECT_EQ(notifier_.messages()[2].message.text,
              QStringLiteral("Error on copy policy:\nExceed maximum policy number"));
    EXPECT_EQ(treeOutline(&tree()), full);
    EXPECT_FALSE(list().isModified());
}

TEST_F(ModernActionsTest, UpAndDownMoveOnlyBetweenTwoUserRowsOfACategory) {
    // Module authenticated: srv (disabled), u1, u2, u3. Module attached:
    // a1, a2, then the system row ini (disabled).
    storeFile(0, 2, {policyRecord(1, 0, 2, "srv")});
    storeFile(1, 2, {policyRecord(11, 1, 2, "u1"), policyRecord(12, 1, 2, "u2"), policyRecord(13, 1, 2, "u3")});
    storeFile(1, 1, {policyRecord(21, 1, 1, "a1"), policyRecord(22, 1, 1, "a2")});
    storeSystem({policyRecord(31, 0, 1, "ini")});
    open();
    const QStringList before = treeOutline(&tree());
    ASSERT_EQ(before, (QStringList{"Module Authenticated Policies: [4]", "  srv", "  u1", "  u2", "  u3",
                                   "Module Attached Policies: [3]", "  a1", "  a2", "  ini"}));

    struct Case {
        const char* what;
        const char* name;
        void (ModernPoliciesTab::*slot)();
    };
    const Case stays[] = {
        {"up below a server row", "u1", &ModernPoliciesTab::orderMoveUp},
        {"up on a category's first row", "a1", &ModernPoliciesTab::orderMoveUp},
        {"down on a category's last row", "u3", &ModernPoliciesTab::orderMoveDown},
        {"down above a system row", "a2", &ModernPoliciesTab::orderMoveDown},
    };
    for (const Case& c : stays) {
        select(QString::fromLatin1(c.name));
        (list().*c.slot)();
        EXPECT_EQ(treeOutline(&tree()), before) << c.what;
        EXPECT_FALSE(list().isModified()) << c.what;
    }
    EXPECT_TRUE(notifier_.messages().isEmpty());

    select("u2");
    EXPECT_EQ(list().selectedPolicyOrder(), 12);
    EXPECT_EQ(list().abovePolicyId(), 11u);
    EXPECT_EQ(list().belowPolicyId(), 13u);
    list().orderMoveUp();
    EXPECT_EQ(treeOutline(&tree()), (QStringList{"Module Authenticated Policies: [4]", "  srv", "  u2", "  u1", "  u3",
                                                 "Module Attached Policies: [3]", "  a1", "  a2", "  ini"}));
    EXPECT_EQ(row("u2")->text(kColumnOrder), QStringLiteral("11"));
    EXPECT_EQ(row("u1")->text(kColumnOrder), QStringLiteral("12"));
    EXPECT_TRUE(list().isModified());
    EXPECT_EQ(idsOf(dialog_->policyManager()->getUserPolicies()), (std::vector<std::uint32_t>{12, 11, 13, 21, 22}));

    // Down moves a1 below a2 and back.
    list().clearModifyFlag();
    select("a1");
    list().orderMoveDown();
    EXPECT_EQ(row("a2")->parent()->indexOfChild(row("a2")), 0);
    EXPECT_EQ(row("a1")->text(kColumnOrder), QStringLiteral("22"));
    EXPECT_TRUE(list().isModified());
    EXPECT_TRUE(notifier_.messages().isEmpty());
}

TEST_F(ModernActionsTest, EditOpensTheEditorOfTheRowsKindWithItsValues) {
    PolicyPublicStruct subnet = policyRecord(12, 1, 2, "s2s", policy::kPolicySubnetToSubnet);
    storeFile(1, 2, {policyRecord(11, 1, 2, "h2h", policy::kPolicyHostToHost), subnet,
                     policyRecord(3000000000u, 1, 2, "fw")});
    open();
    recordEditors();

    struct Case {
        const char* name;
        const char* kind;
        int id;
        unsigned int type;
    };
    const Case cases[] = {
        {"h2h", "tunnel", 11, 1},
        {"s2s", "tunnel", 12, 2},
        {"fw", "firewall", static_cast<int>(3000000000u), 3},
    };
    for (const Case& c : cases) {
        editorCalls_.clear();
        list().clearModifyFlag();
        select(QString::fromLatin1(c.name));
        list().showEditPolicy();
        ASSERT_EQ(editorCalls_.size(), 1u) << c.name;
        EXPECT_EQ(editorCalls_[0].kind, c.kind) << c.name;
        EXPECT_EQ(editorCalls_[0].owner, dialog_.get()) << c.name;
        EXPECT_EQ(editorCalls_[0].id, c.id) << c.name;
        EXPECT_EQ(editorCalls_[0].name, QString::fromLatin1(c.name)) << c.name;
        EXPECT_EQ(editorCalls_[0].type, c.type) << c.name;
        // The editor's signals reached the list.
        EXPECT_TRUE(list().isModified()) << c.name;
        // It released itself once closed; the list's pointer follows.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(list().tunnelEditor(), nullptr) << c.name;
        EXPECT_EQ(list().firewallEditor(), nullptr) << c.name;
    }
    EXPECT_TRUE(notifier_.messages().isEmpty());

    // A dialog without the signals and no editor at all are both quiet.
    recordEditors(closingDialog);
    editorCalls_.clear();
    list().clearModifyFlag();
    select("fw");
    list().showEditPolicy();
    EXPECT_EQ(editorCalls_.size(), 1u);
    EXPECT_FALSE(list().isModified());
    recordEditors([] { return nullptr; });
    select("h2h");
    list().showEditPolicy();
    EXPECT_EQ(editorCalls_.size(), 2u);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(ModernActionsTest, TheButtonsAndActionsReachTheirSlots) {
    storeFile(1, 2, {policyRecord(11, 1, 2, "u1"), policyRecord(12, 1, 2, "u2")});
    open();
    recordEditors();

    select("u1");
    QTest::mouseClick(list().actionButtons()->editButton(), Qt::LeftButton);
    EXPECT_EQ(editorCalls_.size(), 1u);
    select("u1");  // the editor's store reloaded the list
    list().editAction()->trigger();
    EXPECT_EQ(editorCalls_.size(), 2u);

    for (QAction* action : {list().enableAction(), list().copyAction(), list().deleteAction()}) {
        select("u2");
        notifier_.answerNext(QMessageBox::No);
        action->trigger();
    }
    QTest::mouseClick(list().actionButtons()->deleteButton(), Qt::LeftButton);
    QStringList titles;
    for (const auto& m : notifier_.messages()) titles << m.message.title;
    EXPECT_EQ(titles, (QStringList{"Disable/Enable", "Copy", "Delete", "Delete"}));

    select("u2");
    QTest::mouseClick(list().upButton(), Qt::LeftButton);
    EXPECT_EQ(row("u2")->parent()->indexOfChild(row("u2")), 0);
    select("u2");
    QTest::mouseClick(list().downButton(), Qt::LeftButton);
    EXPECT_EQ(row("u2")->parent()->indexOfChild(row("u2")), 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(ModernActionsTest, TheWizardReplacesThePreviousOneAndNeedsNoSelection) {
    open();
    QPointer<H2HPolicyWizard> first;
    QTimer::singleShot(0, dialog_.get(), [&] {
        first = list().wizard();
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(first->isModal());
        first->reject();
    });
    list().addAction()->trigger();
    EXPECT_NE(first, nullptr);

    QTimer::singleShot(0, dialog_.get(), [&] { list().wizard()->reject(); });
    QTest::mouseClick(list().actionButtons()->addButton(), Qt::LeftButton);
    EXPECT_EQ(first, nullptr);
    EXPECT_NE(list().wizard(), nullptr);
    EXPECT_FALSE(list().isModified());
}

TEST_F(ModernActionsTest, ContextMenuFollowsTheRowUnderTheMouse) {
    storeFile(1, 2, {policyRecord(11, 1, 2, "u1")});
    open();
    QWidget* viewport = tree().viewport();
    const QStringList all = {"Add...", "Edit...", "Delete", "Enable/Disable", "Copy Policy"};
    EXPECT_EQ(actionTexts(tree()), all);

    auto rightClick = [&](const QPoint& at) { QTest::mousePress(viewport, Qt::RightButton, {}, at); };
    const QPoint empty(5, viewport->height() - 5);
    ASSERT_EQ(tree().itemAt(empty), nullptr);

    rightClick(empty);
    EXPECT_EQ(actionTexts(tree()), QStringList{"Add..."});
    rightClick(tree().visualItemRect(row("u1")).center());
    EXPECT_EQ(actionTexts(tree()), all);
    // The press went on to the tree, which selected the row.
    EXPECT_EQ(tree().currentItem(), row("u1"));
    rightClick(tree().visualItemRect(category(0)).center());
    EXPECT_EQ(actionTexts(tree()), QStringList{"Add..."});
    rightClick(tree().visualItemRect(row("u1")).center());
    EXPECT_EQ(actionTexts(tree()), all);
    // A left click changes nothing.
    QTest::mousePress(viewport, Qt::LeftButton, {}, empty);
    EXPECT_EQ(actionTexts(tree()), all);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, empty);
    EXPECT_EQ(tree().contextMenuPolicy(), Qt::ActionsContextMenu);
}

TEST_F(ModernActionsTest, UserSecurityFileOffersNoActionsButADoubleClickStillEdits) {
    PolicyToken usf(token::kKindUSF);
    dialog_->showModernPolicyDialog(&usf, 1);
    dialog_->policyManager()->setUserPolicies({policyRecord(11, 1, 2, "u1")});
    list().FillModernPoliciesTab();
    recordEditors();
    for (QPushButton* b : {list().actionButtons()->addButton(), list().actionButtons()->editButton(),
                           list().actionButtons()->deleteButton(), list().importButton(), list().exportButton(),
                           list().upButton(), list().downButton()})
        EXPECT_FALSE(b->isEnabled());
    EXPECT_EQ(tree().contextMenuPolicy(), Qt::NoContextMenu);

    ASSERT_NE(row("u1"), nullptr);
    // A double click as the window system delivers it: press, release,
    // double-click event, release.
    QWidget* viewport = tree().viewport();
    const QPoint at = tree().visualItemRect(row("u1")).center();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
    QMouseEvent doubleClick(QEvent::MouseButtonDblClick, at, viewport->mapToGlobal(at), Qt::LeftButton,
                            Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &doubleClick);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);
    ASSERT_EQ(editorCalls_.size(), 1u);
    EXPECT_EQ(editorCalls_[0].id, 11);
    EXPECT_EQ(editorCalls_[0].name, QStringLiteral("u1"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::mouseClick(dialog_->buttonBox()->button(QDialogButtonBox::Cancel), Qt::LeftButton);
}

}  // namespace
}  // namespace corvan::policy_editor::testing

#include "modern_actions_test.moc"
