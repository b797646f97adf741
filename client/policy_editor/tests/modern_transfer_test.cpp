// Export of the user's policies to a *.opx file and import of such a file
// into the policy list: the file dialogs, questions and messages, what the
// list and the manager's user list hold afterwards, and the files on disk.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QDir>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/policy_editor/modern/modern_policies_tab.h"
#include "client/policy_editor/tests/modern_fixture.h"
#include "policy/policy_repository.h"
#include "policy/policy_settings.h"
#include "common/settings.h"
#include "testsupport/private_instance.h"

namespace corvan::policy_editor::testing {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ModernTransferTest : public ModernPolicyTest {
protected:
    QString path(const std::string& name) const { return QString::fromStdString((files_ / name).string()); }

    // An export file written by the repository itself.
    void writeExport(const std::string& name, const std::vector<PolicyPublicStruct>& records) {
        policy::Policy_File_Repository repository;
        const QString target = path(name);
        ASSERT_TRUE(repository.setFileName(reinterpret_cast<const char16_t*>(target.utf16())));
        char reason[1024] = {};
        ASSERT_TRUE(repository.openFile(false, reason)) << reason;
        ASSERT_EQ(repository.savePolicies(records, reason), 0);
    }
    void importFile(const QString& file) {
        chooser_.answerNext(file);
        notifier_.answerNext(QMessageBox::Yes);
        QTest::mouseClick(list().importButton(), Qt::LeftButton);
    }
    void exportFile(const QString& file) {
        chooser_.answerNext(file);
        QTest::mouseClick(list().exportButton(), Qt::LeftButton);
    }
    const ui::Message& lastMessage() const { return notifier_.messages().back().message; }

    corvan::testing::TempFolder files_{"corvan-opx-test"};
    ui::testbench::ScriptedFileChooser chooser_;
};

TEST_F(ModernTransferTest, ExportWithoutUserPoliciesCreatesAndEmptiesNothing) {
    storeFile(0, 2, {policyRecord(1, 0, 2, "srv")});
    open();
    files_.write("kept.opx", "earlier export");

    for (const char* name : {"new.opx", "kept.opx"}) {
        exportFile(path(name));
        ASSERT_EQ(chooser_.requests().size(), notifier_.messages().size());
        const ui::testbench::FileRequest& request = chooser_.requests().back();
        EXPECT_EQ(request.kind, ui::testbench::FileRequest::Save);
        EXPECT_EQ(request.caption, QStringLiteral("Export Policies File Name"));
        EXPECT_EQ(request.dir, QDir::homePath());
        EXPECT_EQ(request.filter, QStringLiteral("*.opx"));
        EXPECT_EQ(lastMessage().kind, ui::MessageKind::Critical) << name;
        EXPECT_EQ(lastMessage().title, QStringLiteral("Export")) << name;
        EXPECT_EQ(lastMessage().text,
                  QStringLiteral("Error on create exported file:\n[You have no any things for export!]"))
            << name;
    }
    EXPECT_EQ(folderNames(files_.path()), std::vector<std::string>{"kept.opx"});
    EXPECT_EQ(contents(files_ / "kept.opx"), "earlier export");
}

TEST_F(ModernTransferTest, FailedExportLeavesTheTargetAsItWas) {
    storeFile(1, 1, {policyRecord(11, 1, 1, "u1")});
    open();
    // The export's new file beside this target would have a name too long
    // for the file system.
    const std::string name(250, 'p');
    files_.write(name, "earlier export");
    exportFile(path(name));
    EXPECT_EQ(lastMessage().kind, ui::MessageKind::Critical);
    EXPECT_EQ(lastMessage().text, QStringLiteral("Error on create exported file:\n[Error on open file: [36]]"));
    EXPECT_EQ(contents(files_ / name), "earlier export");
    EXPECT_EQ(folderNames(files_.path()), std::vector<std::string>{name});

    // A path longer than the repository takes is refused, not cut.
    const QString longPath = path(std::string(600 - (files_.path().string().size() + 1), 'q'));
    ASSERT_EQ(longPath.size(), 600);
    exportFile(longPath);
    EXPECT_EQ(lastMessage().text, QStringLiteral("Error on create exported file:\n[Error on open file: [36]]"));
    importFile(longPath);
    EXPECT_EQ(lastMessage().title, QStringLiteral("Error"));
    EXPECT_EQ(lastMessage().text,
              QStringLiteral("Error in opening importing policy file: \nError on open file: [36]"));
    EXPECT_EQ(folderNames(files_.path()), std::vector<std::string>{name});
    EXPECT_FALSE(list().isModified());
}

// The list reads the envelope password when it exports or imports, not when
// it is built (the GUI program builds it at start): a configuration without
// one fails each of the two actions with what is missing.
TEST_F(ModernTransferTest, MissingEnvelopePasswordFailsTheActionNotTheList) {
    files_.write("corvan.conf", "[client]\n");
    const std::string conf = (files_ / "corvan.conf").string();
    corvan::testing::ScopedEnv noPassword{"CORVAN_CONF", conf.c_str()};
    try {
        (void)policy::policySettings();
        GTEST_SKIP() << "this process read the configuration before; the test runs in a process of its own";
    } catch (const common::SettingsError&) {
    }
    DlgModernPolicy dialog;
    ModernPoliciesTab& tab = *dialog.policyList();

    chooser_.answerNext(path("out.opx"));
    tab.ExportModernPolicies();
    ASSERT_FALSE(notifier_.messages().empty());
    EXPECT_EQ(lastMessage().kind, ui::MessageKind::Critical);
    EXPECT_TRUE(lastMessage().text.startsWith(QStringLiteral("Error on create exported file:\n[")));
    EXPECT_TRUE(lastMessage().text.contains(QStringLiteral("envelope_password"))) << lastMessage().text.toStdString();

    chooser_.answerNext(path("out.opx"));
    notifier_.answerNext(QMessageBox::Yes);
    tab.ImportFromFileSlot();
    EXPECT_EQ(lastMessage().title, QStringLiteral("Error"));
    EXPECT_TRUE(lastMessage().text.startsWith(QStringLiteral("Error in opening importing policy file: \n")));
    EXPECT_TRUE(lastMessage().text.contains(QStringLiteral("envelope_password")));
    EXPECT_EQ(folderNames(files_.path()), std::vector<std::string>{"corvan.conf"});
    EXPECT_FALSE(tab.isModified());
}

TEST_F(ModernTransferTest, ExportThenImportShowsTheUserPoliciesInTheirOrder) {
    PolicyPublicStruct later = policyRecord(11, 1, 2, "u-later");
    later.PolicyOrder = 9;
    PolicyPublicStruct sooner = policyRecord(12, 1, 2, "u-sooner");
    sooner.PolicyOrder = 3;
    storeFile(0, 2, {policyRecord(1, 0, 2, "srv")});
    storeFile(1, 2, {later, sooner});
    storeFile(1, 1, {policyRecord(13, 1, 1, "a1")});
    storeSystem({policyRecord(31, 0, 1, "ini")});
    open();

    exportFile(path("mine.opx"));
    EXPECT_EQ(lastMessage().kind, ui::MessageKind::Information);
    EXPECT_EQ(lastMessage().title, QStringLiteral("Export"));
    EXPECT_EQ(lastMessage().text, QStringLiteral("Create exported file successfully"));
    EXPECT_FALSE(list().isModified());

    // The user's list changes in between; the import replaces it.
    dialog_->policyManager()->setUserPolicies({policyRecord(14, 1, 1, "gone")});
    list().FillModernPoliciesTab();
    importFile(path("mine.opx"));
    ASSERT_EQ(notifier_.messages().size(), 2);
    const ui::Message& question = lastMessage();
    EXPECT_EQ(question.kind, ui::MessageKind::Question);
    EXPECT_EQ(question.title, QStringLiteral("Confirm"));
    EXPECT_EQ(question.text, QStringLiteral("The imported policies will be replaced with current policies\nAre you sure?"));
    EXPECT_EQ(question.buttons, QMessageBox::Yes | QMessageBox::No);
    const ui::testbench::FileRequest& request = chooser_.requests().back();
    EXPECT_EQ(request.kind, ui::testbench::FileRequest::Open);
    EXPECT_EQ(request.caption, QStringLiteral("Select File For Import Policies"));
    EXPECT_EQ(request.dir, QDir::homePath());
    EXPECT_EQ(request.filter, QStringLiteral("*.opx"));

    // The file's records by PolicyOrder (3, 9, 13), under their categories;
    // the server and system rows are gone until the next reload.
    EXPECT_EQ(treeOutline(&tree()), (QStringList{"Module Authenticated Policies: [2]", "  u-sooner", "  u-later",
                                                 "Module Attached Policies: [1]", "  a1"}));
    for (int i = 0; i < tree().topLevelItemCount(); ++i) EXPECT_FALSE(tree().topLevelItem(i)->isExpanded());
    EXPECT_TRUE(list().isModified());
    EXPECT_EQ(idsOf(dialog_->policyManager()->getUserPolicies()), (std::vector<std::uint32_t>{12, 11, 13}));

    QTest::mouseClick(dialog_->buttonBox()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    EXPECT_EQ(idsOf(readFile(1, 2)), (std::vector<std::uint32_t>{12, 11}));
    EXPECT_EQ(idsOf(readFile(1, 1)), (std::vector<std::uint32_t>{13}));
    // The server's list is not touched.
    EXPECT_EQ(idsOf(readFile(0, 2)), (std::vector<std::uint32_t>{1}));
}

TEST_F(ModernTransferTest, ServerRecordsOfAFileAreShownDisabledAndNotKept) {
    writeExport("mixed.opx", {policyRecord(1, 0, 2, "srv"), policyRecord(11, 1, 2, "u1")});
    storeFile(1, 1, {policyRecord(13, 1, 1, "a1")});
    open();
    importFile(path("mixed.opx"));
    EXPECT_EQ(treeOutline(&tree()), (QStringList{"Module Authenticated Policies: [2]", "  srv", "  u1"}));
    EXPECT_TRUE(row("srv")->isDisabled());
    EXPECT_EQ(idsOf(dialog_->policyManager()->getUserPolicies()), (std::vector<std::uint32_t>{11}));
    EXPECT_EQ(notifier_.messages().size(), 1);
}

TEST_F(ModernTransferTest, CancelOrNoChangesNothing) {
    storeFile(1, 1, {policyRecord(13, 1, 1, "a1")});
    writeExport("other.opx", {policyRecord(11, 1, 2, "u1")});
    open();
    const QStringList before = treeOutline(&tree());

    chooser_.answerNext(QString());
    QTest::mouseClick(list().exportButton(), Qt::LeftButton);
    chooser_.answerNext(QString());
    QTest::mouseClick(list().importButton(), Qt::LeftButton);
    EXPECT_TRUE(notifier_.messages().isEmpty());
    chooser_.answerNext(path("other.opx"));
    notifier_.answerNext(QMessageBox::No);
    QTest::mouseClick(list().importButton(), Qt::LeftButton);
    EXPECT_EQ(notifier_.messages().size(), 1);

    EXPECT_EQ(chooser_.requests().size(), 3);
    EXPECT_EQ(treeOutline(&tree()), before);
    EXPECT_FALSE(list().isModified());
    EXPECT_EQ(idsOf(dialog_->policyManager()->getUserPolicies()), (std::vector<std::uint32_t>{13}));
    EXPECT_EQ(folderNames(files_.path()), std::vector<std::string>{"other.opx"});
}

TEST_F(ModernTransferTest, RefusedFilesChangeNothing) {
    auto six = [] {
        std::vector<PolicyPublicStruct> records;
        for (std::uint32_t id = 11; id <= 16; ++id) records.push_back(policyRecord(id, 1, 1, "p" + std::to_string(id)));
        return records;
    };
    struct Case {
        const char* what;
        std::vector<PolicyPublicStruct> records;  // empty: a file that is no export
        const char* reason;
    };
    const Case cases[] = {
        {"not an export file", {}, "The File is not a valid policy imported file"},
        {"six in one category", six(), "The File is a corrupted policy imported file"},
        {"server-authenticated user record", {policyRecord(11, 1, 3, "late")}, "The File is a corrupted policy imported file"},
        {"system user record", {policyRecord(11, 1, 0, "early")}, "The File is a corrupted policy imported file"},
        {"one ID twice", {policyRecord(11, 1, 1, "one"), policyRecord(11, 1, 2, "two")},
         "The File is a corrupted policy imported file"},
    };
    storeFile(1, 1, {policyRecord(13, 1, 1, "a1")});
    open();
    const QStringList before = treeOutline(&tree());
    for (const Case& c : cases) {
        if (c.records.empty()) {
            files_.write("bad.opx", std::string(400, 'x'));
        } else {
            writeExport("bad.opx", c.records);
        }
        importFile(path("bad.opx"));
        EXPECT_EQ(lastMessage().kind, ui::MessageKind::Critical) << c.what;
        EXPECT_EQ(lastMessage().title, QStringLiteral("Error")) << c.what;
        EXPECT_EQ(lastMessage().text, QStringLiteral("Error on importing policy file: \n") + QString::fromLatin1(c.reason))
            << c.what;
        EXPECT_EQ(treeOutline(&tree()), before) << c.what;
        EXPECT_FALSE(list().isModified()) << c.what;
        EXPECT_EQ(idsOf(dialog_->policyManager()->getUserPolicies()), (std::vector<std::uint32_t>{13})) << c.what;
    }

    // Five per category and server records of any category are fine.
    std::vector<PolicyPublicStruct> five = six();
    five.pop_back();
    five.push_back(policyRecord(1, 0, 3, "srv"));
    writeExport("five.opx", five);
    importFile(path("five.opx"));
    EXPECT_TRUE(list().isModified());
    EXPECT_EQ(dialog_->policyManager()->getUserPolicies().size(), 5u);
}

TEST_F(ModernTransferTest, RecordsATokenWouldNotKeepAreLeftOutAndNamed) {
    PolicyPublicStruct broadcast = policyRecord(12, 1, 2, "bcast");
    broadcast.DestinationTunnelType = policy::kEndHost;
    policy::setText(broadcast.DestinationTunnelValue, std::to_string((10u << 24) | 255u));  // 10.0.0.255
    writeExport("some.opx", {policyRecord(11, 1, 2, "good1"), broadcast, policyRecord(13, 1, 1, "good2")});
    open();
    importFile(path("some.opx"));

    EXPECT_EQ(treeOutline(&tree()), (QStringList{"Module Authenticated Policies: [1]", "  good1",
                                                 "Module Attached Policies: [1]", "  good2"}));
    EXPECT_EQ(idsOf(dialog_->policyManager()->getUserPolicies()), (std::vector<std::uint32_t>{11, 13}));
    EXPECT_TRUE(list().isModified());
    ASSERT_EQ(notifier_.messages().size(), 2);
    EXPECT_EQ(lastMessage().kind, ui::MessageKind::Warning);
    EXPECT_EQ(lastMessage().title, QStringLiteral("Import"));
    EXPECT_TRUE(lastMessage().text.contains(QStringLiteral("Policies refused, ID: 12"))) << lastMessage().text.toStdString();
}

}  // namespace
}  // namespace corvan::policy_editor::testing
