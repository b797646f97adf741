// The policy list: which rows the token's lists and ModernPolicy.ini give,
// in which order and under which category, what each cell shows, and what
// the fill hands back to the manager.
#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QTest>
#include <QTreeWidget>

#include <cstring>

#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/policy_editor/modern/modern_policies_tab.h"
#include "client/policy_editor/pictures/policy_schema_creator.h"
#include "client/policy_editor/tests/modern_fixture.h"
#include "client/policy_editor/tests/security_profile_support.h"
#include "client/policy_editor/tests/wizard_runs.h"
#include "client/policy_editor/wizard/policy_wizard.h"

namespace corvan::policy_editor::testing {
namespace {

using ModernListTest = ModernPolicyTest;

bool samePicture(const QIcon& icon, const QString& path) {
    return !icon.isNull() && icon.pixmap(36, 36).toImage() == QIcon(path).pixmap(36, 36).toImage();
}

TEST_F(ModernListTest, NoRecordsGiveNoCategoryRowsAndAnEmptyUserList) {
    open();
    EXPECT_EQ(tree().topLevelItemCount(), 0);
    EXPECT_TRUE(list().shownUserPolicies().empty());
    EXPECT_TRUE(dialog_->policyManager()->getUserPolicies().empty());
    EXPECT_TRUE(dialog_->usedTunnelIds().isEmpty());
}

TEST_F(ModernListTest, ServerAndSystemRowsAreShownDisabledWithTheirCounts) {
    storeFile(0, 2, {policyRecord(1, 0, 2, "srv-a"), policyRecord(2, 0, 2, "srv-b")});
    storeFile(0, 1, {policyRecord(3, 0, 1, "srv-c")});
    storeSystem({policyRecord(4, 0, 0, "sys-a")});
    open();

    EXPECT_EQ(treeOutline(&tree()), (QStringList{"Module Authenticated Policies: [2]", "  srv-a", "  srv-b",
                                                 "Module Attached Policies: [1]", "  srv-c",
                                                 "System Policies(Lowest priority): [1]", "  sys-a"}));
    for (const char* name : {"srv-a", "srv-b", "srv-c", "sys-a"}) {
        const QTreeWidgetItem* r = row(QString::fromLatin1(name));
        ASSERT_NE(r, nullptr) << name;
        EXPECT_TRUE(r->isDisabled()) << name;
        EXPECT_FALSE(r->flags() & Qt::ItemIsSelectable) << name;
    }
    EXPECT_TRUE(list().shownUserPolicies().empty());
    EXPECT_TRUE(dialog_->policyManager()->getUserPolicies().empty());
}

TEST_F(ModernListTest, EqualApplyTimesKeepServerThenUserThenSystemOrder) {
    storeFile(0, 2, {policyRecord(1, 0, 2, "srv")});
    storeFile(1, 2, {policyRecord(12, 1, 2, "usr-b"), policyRecord(11, 1, 2, "usr-a")});
    storeFile(1, 1, {policyRecord(13, 1, 1, "usr-c")});
    // ModernPolicy.ini may hold records of any ApplyTime.
    storeSystem({policyRecord(21, 0, 2, "ini-2"), policyRecord(22, 0, 3, "ini-3")});
    open();

    EXPECT_EQ(treeOutline(&tree()),
              (QStringList{"Server Authenticated Policies(Highest priority): [1]", "  ini-3",
                           "Module Authenticated Policies: [4]", "  srv", "  usr-b", "  usr-a", "  ini-2",
                           "Module Attached Policies: [1]", "  usr-c"}));
    EXPECT_TRUE(row("srv")->isDisabled());
    EXPECT_FALSE(row("usr-b")->isDisabled());
    EXPECT_TRUE(row("usr-b")->flags() & Qt::ItemIsSelectable);
    EXPECT_TRUE(row("ini-2")->isDisabled());
    EXPECT_EQ(idsOf(list().shownUserPolicies()), (std::vector<std::uint32_t>{12, 11, 13}));
    EXPECT_EQ(idsOf(dialog_->policyManager()->getUserPolicies()), (std::vector<std::uint32_t>{12, 11, 13}));
    EXPECT_TRUE(list().isCategoryRow(tree().topLevelItem(0)));
    EXPECT_FALSE(list().isCategoryRow(row("srv")));
}

TEST_F(ModernListTest, UnknownApplyTimeIsNotShownButStaysInTheUserList) {
    open();
    // A user record of ApplyTime 4 and a server-sent record in list 1.
    dialog_->policyManager()->setUserPolicies(
        {policyRecord(1, 1, 4, "later"), policyRecord(2, 1, 1, "mine"), policyRecord(3, 0, 1, "stray")});
    list().FillModernPoliciesTab();

    EXPECT_EQ(treeOutline(&tree()), (QStringList{"Module Attached Policies: [2]", "  mine", "  stray"}));
    EXPECT_EQ(row("later"), nullptr);
    EXPECT_EQ(idsOf(list().shownUserPolicies()), (std::vector<std::uint32_t>{1, 2}));
    // The stray record with UserServerType 0 leaves list 1.
    EXPECT_EQ(idsOf(dialog_->policyManager()->getUserPolicies()), (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(ModernListTest, ServiceCellShowsTheDisplayNameAndItsPicture) {
    struct Case {
        const char* what;
        std::uint16_t protocol;
        const char* port;
        const char* text;
        const char* picture;
    };
    const Case cases[] = {
        {"port 0: the protocol alone", 6, "0", "TCP", ":/Images/CustomService.png"},
        {"empty port: the protocol and a colon", 6, "", "TCP:", ":/Images/CustomService.png"},
        {"TCP 443", 6, "443", "HTTPS", ":/Images/HTTPS.png"},
        {"any protocol", 0, "0", "ANY", ":/Images/AnyService.png"},
        {"ICMP", 1, "0", "ICMP", ":/Images/Ping.png"},
        {"UDP 514", 17, "514", "SYSLOG", ":/Images/Syslog.png"},
        {"TCP 1433", 6, "1433", "MS-SQL", ":/Images/SQL.png"},
        {"a port without a name", 6, "8080", "TCP:8080", ":/Images/CustomService.png"},
        {"leading zero: the protocol alone", 17, "053", "UDP", ":/Images/CustomService.png"},
        {"eleven digits, no terminator", 6, "12345678901", "TCP:12345678901", ":/Images/CustomService.png"},
    };
    open();
    for (const Case& c : cases) {
        PolicyPublicStruct r = policyRecord(1, 1, 1, "svc");
        r.ProtocolType = c.protocol;
        std::memset(r.DestinationPrt, 0, sizeof r.DestinationPrt);
        std::memcpy(r.DestinationPrt, c.port, std::strlen(c.port));
        r.EncryptionAlgorithm = 0x41414141;  // the field after the port: never read as part of it
        list().fillTree({r});
        const QTreeWidgetItem* cell = row("svc");
        ASSERT_NE(cell, nullptr) << c.what;
        EXPECT_EQ(cell->text(kColumnService), QString::fromLatin1(c.text)) << c.what;
        EXPECT_TRUE(samePicture(cell->icon(kColumnService), QString::fromLatin1(c.picture))) << c.what;
        EXPECT_EQ(cell->data(kColumnService, Qt::UserRole).toInt(), policy::kPolicyFirewall) << c.what;
    }
}

TEST_F(ModernListTest, SecurityProfileNamesTheAlgorithms) {
    struct Case {
        std::uint32_t integrity;
        std::uint32_t encryption;
        const char* text;
    };
    const Case cases[] = {
        {0x5004, 0x1004, "MD5/AES"},          // md5, aes
        {0x1004, 0x1105, "AES-MAC/VESK2"},    // aes as MAC, vesk2
        {0x7777, 0x7778, ""},                 // no such algorithms
        {0x7777, 0x1004, "/AES"},
    };
    open();
    for (const Case& c : cases) {
        PolicyPublicStruct r = policyRecord(1, 1, 1, "alg");
        r.integrityAlgorithm = c.integrity;
        r.EncryptionAlgorithm = c.encryption;
        list().fillTree({r});
        EXPECT_EQ(row("alg")->text(kColumnSecurityProfile), QString::fromLatin1(c.text)) << c.text;
    }
}

TEST_F(ModernListTest, RowCellsDataAndToolTip) {
    PolicyPublicStruct r = policyRecord(1, 1, 2, "x");
    r.ID = 3000000000u;  // above the signed 32-bit range
    r.PolicyType = policy::kPolicySubnetToSubnet;
    r.PolicyOrder = 17;
    r.TunnelID = 958;
    std::memcpy(r.Name, "ABCDEFGHIJ", 10);  // all ten bytes, no terminator
    r.AllowPackets = 'Z';                    // the byte after the name
    policy::setText(r.sourceTunnelValue, "UseRs:AnY");
    r.DestinationTunnelType = policy::kEndSubnet;
    policy::setText(r.DestinationTunnelValue, "167772160-167772415");  // 10.0.0.0-10.0.0.255
    r.DirectionType = 4;
    // The gateway fields hold the address's bytes in network order.
    const std::uint8_t sourceGateway[4] = {192, 0, 2, 1};
    const std::uint8_t destinationGateway[4] = {198, 51, 100, 7};
    std::memcpy(&r.detSourceTunnelValue, sourceGateway, 4);
    std::memcpy(&r.detDestinationTunnelValue, destinationGateway, 4);

    PolicyPublicStruct firewall = policyRecord(2, 1, 2, "Büro");
    firewall.TunnelID = 0;

    open();
    list().fillTree({r, firewall});
    const QTreeWidgetItem* tunnel = row("ABCDEFGHIJ");
    ASSERT_NE(tunnel, nullptr);
    EXPECT_EQ(tunnel->data(kColumnName, Qt::UserRole).toLongLong(), 3000000000LL);
    EXPECT_EQ(tunnel->data(kColumnService, Qt::UserRole).toInt(), 2);
    EXPECT_EQ(tunnel->text(kColumnSource), QStringLiteral("Any User"));
    EXPECT_EQ(tunnel->text(kColumnDestination), QStringLiteral("10.0.0.0-10.0.0.255"));
    EXPECT_EQ(tunnel->text(kColumnOrder), QStringLiteral("17"));
    EXPECT_EQ(tunnel->text(kColumnTunnelId), QStringLiteral("958"));
    EXPECT_EQ(tunnel->text(kColumnDescription), QString());
    EXPECT_EQ(tunnel->text(kColumnAssignments), QString());

    const QString expected = PolicySchemaCreator(0).createSchema(
        0, QStringLiteral("Any User"), 3, QStringLiteral("10.0.0.0-10.0.0.255"), 4, QStringLiteral("HTTPS"), 2,
        QStringLiteral("192.0.2.1"), QStringLiteral("198.51.100.7"));
    for (int column : {0, 1, 3, 4, 5, 7}) EXPECT_EQ(tunnel->toolTip(column), expected) << column;
    EXPECT_TRUE(tunnel->toolTip(kColumnSecurityProfile).isEmpty());
    EXPECT_TRUE(tunnel->toolTip(kColumnOrder).isEmpty());

    const QTreeWidgetItem* wall = row(QStringLiteral("Büro"));
    ASSERT_NE(wall, nullptr);
    EXPECT_EQ(wall->text(kColumnTunnelId), QString());
    EXPECT_EQ(wall->text(kColumnDestination), QStringLiteral("192.168.1.0/24"));
    EXPECT_EQ(dialog_->usedTunnelIds(), (QStringList{"958", "0"}));
}

TEST_F(ModernListTest, WizardMadeSubnetTunnelShowsItsGatewaysAsTyped) {
    ensureAlgorithmLibrary();
    open();
    ScriptedKeySource keys;
    {
        H2HPolicyWizard wizard(dialog_.get(), &keys);
        QObject::connect(&wizard, &H2HPolicyWizard::newpolicyAdded, &list(),
                         &ModernPoliciesTab::FillModernPoliciesTab);
        wizard.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
        wizard_runs::subnetUpToName(wizard);
        wizard_runs::name(wizard, QStringLiteral("branch"));
        wizard_runs::finish(wizard);
        ASSERT_FALSE(wizard.isVisible());
    }
    const QTreeWidgetItem* branch = row("branch");
    ASSERT_NE(branch, nullptr);
    const QString expected = PolicySchemaCreator(0).createSchema(
        policy::kEndSubnet, branch->text(kColumnSource), policy::kEndSubnet, branch->text(kColumnDestination), 4,
        QStringLiteral("HTTPS"), policy::kPolicySubnetToSubnet, QStringLiteral("192.168.1.1"),
        QStringLiteral("10.0.0.1"));
    EXPECT_EQ(branch->toolTip(kColumnName), expected);
    EXPECT_EQ(branch->text(kColumnSource), QStringLiteral("172.16.0.0/16"));
    EXPECT_EQ(branch->text(kColumnDestination), QStringLiteral("10.1.0.0/16"));
}

TEST_F(ModernListTest, DisabledPolicyIsGreyWithTheCancelPictureAndKeepsItsBackground) {
    PolicyPublicStruct off = policyRecord(1, 1, 1, "off", policy::kPolicyHostToHost);
    off.Enablity = 0;
    const PolicyPublicStruct on = policyRecord(3, 1, 1, "on");
    open();
    list().fillTree({off, on});

    const QTreeWidgetItem* grey = row("off");
    const QTreeWidgetItem* normal = row("on");
    EXPECT_TRUE(samePicture(grey->icon(kColumnName), QStringLiteral(":/Images/16x16/cancle.png")));
    EXPECT_TRUE(samePicture(normal->icon(kColumnName), QStringLiteral(":/Images/16x16/ok.png")));
    for (int column : {1, 3, 4, 5, 7}) {
        EXPECT_EQ(grey->foreground(column).color(), QColor(208, 208, 208)) << column;
        EXPECT_EQ(normal->foreground(column).style(), Qt::NoBrush) << column;
    }
    EXPECT_EQ(grey->foreground(kColumnName).style(), Qt::NoBrush);
    for (int column : {0, 1, 3, 4, 5, 7}) {
        EXPECT_EQ(grey->background(column).color(), QColor(232, 255, 202)) << column;  // a tunnel
        EXPECT_EQ(grey->background(column).style(), Qt::SolidPattern) << column;
        EXPECT_EQ(normal->background(column).color(), QColor(255, 255, 232)) << column;  // a firewall policy
    }
    EXPECT_FALSE(grey->isDisabled());  // a user's policy stays selectable when switched off
}

TEST_F(ModernListTest, UsedTunnelIdsHoldTheLastFillOnly) {
    storeFile(1, 1, {policyRecord(1, 1, 1, "t1", policy::kPolicyHostToHost),  // TunnelID 952
                     policyRecord(3, 1, 1, "fw")});
    open();
    EXPECT_EQ(dialog_->usedTunnelIds(), (QStringList{"952", "0"}));

    policy::ModulePolicyManager* manager = dialog_->policyManager();
    ASSERT_TRUE(manager->deletePolicy(1));
    manager->addUserPolicy(policyRecord(2, 1, 2, "t2", policy::kPolicySubnetToSubnet));  // TunnelID 954
    list().FillModernPoliciesTab();
    EXPECT_EQ(dialog_->usedTunnelIds(), (QStringList{"954", "0"}));

    // A fill of its own (an import) adds to the list without clearing it.
    list().fillTree({policyRecord(5, 1, 1, "t5", policy::kPolicyHostToHost)});
    EXPECT_EQ(dialog_->usedTunnelIds(), (QStringList{"954", "0", "960"}));
}

TEST_F(ModernListTest, FilterHasNoEffect) {
    storeFile(1, 1, {policyRecord(1, 1, 1, "a"), policyRecord(3, 1, 1, "b")});
    open();
    const QStringList before = treeOutline(&tree());
    list().applyFilter(1, QStringLiteral("a"));
    EXPECT_EQ(treeOutline(&tree()), before);
    EXPECT_FALSE(row("b")->isHidden());
}

}  // namespace
}  // namespace corvan::policy_editor::testing
