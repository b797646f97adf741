// The new-policy wizard driven as a user drives it: clicks, typing, Next and
// Finish, over the modern-policies dialog on an in-memory token. Each run's
// record is checked in the manager's list and, after the dialog's Ok, as
// read back from the token by a new manager.
#include "client/policy_editor/wizard/policy_wizard.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QWizard>
#include <cstring>
#include <vector>

#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/policy_editor/pages/firewall_end_chooser.h"
#include "client/policy_editor/pages/firewall_pages.h"
#include "client/policy_editor/pages/policy_compression_layout.h"
#include "client/policy_editor/pages/policy_description_layout.h"
#include "client/policy_editor/pages/policy_type_selection_layout.h"
#include "client/policy_editor/pages/security_profile_page.h"
#include "client/policy_editor/pages/service_page.h"
#include "client/policy_editor/pages/tunnel_apply_time_layout.h"
#include "client/policy_editor/pages/tunnel_ends_layout.h"
#include "client/policy_editor/tests/general_page_host.h"
#include "client/policy_editor/tests/modern_fixture.h"
#include "client/policy_editor/tests/security_profile_support.h"
#include "client/policy_editor/tests/wizard_runs.h"
#include "client/policy_editor/wizard/policy_assembler.h"

namespace corvan::policy_editor::testing {
namespace {

using Wizard = H2HPolicyWizard;

class WizardTest : public ModernPolicyTest {
protected:
    void SetUp() override {
        ModernPolicyTest::SetUp();
        ensureAlgorithmLibrary();
    }
    void TearDown() override {
        wizard_.reset();
        ModernPolicyTest::TearDown();
    }

    // Opens the dialog and a wizard for it, wired as the policy list wires
    // it, and records the pages it shows.
    void start() {
        open();
        wizard_ = std::make_unique<Wizard>(dialog_.get(), &keys_);
        QObject::connect(wizard_.get(), &Wizard::newpolicyAdded, &list(),
                         &ModernPoliciesTab::FillModernPoliciesTab);
        QObject::connect(wizard_.get(), &Wizard::policiesChanged, &list(), &ModernPoliciesTab::setModifyFlag);
        QObject::connect(wizard_.get(), &QWizard::currentIdChanged,
                         [this](int id) { visited_.push_back(id); });
        wizard_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard_.get()));
    }
    void next() { wizard_runs::next(*wizard_); }
    void back() { wizard_runs::back(*wizard_); }
    void finish() { wizard_runs::finish(*wizard_); }
    void hostToHostUpToName() { wizard_runs::hostToHostUpToName(*wizard_); }
    void firewallUpToName() { wizard_runs::firewallUpToName(*wizard_); }
    void name(const QString& text) { wizard_runs::name(*wizard_, text); }

    // The user list as a new manager reads it back from the token.
    std::vector<PolicyPublicStruct> storedUserList() {
        policy::ModulePolicyManager manager(&token_);
        EXPECT_TRUE(manager.loadList(1));
        return manager.getUserPolicies();
    }

    ScriptedKeySource keys_;
    std::unique_ptr<Wizard> wizard_;
    std::vector<int> visited_;
};

TEST_F(WizardTest, WindowAndPages) {
    start();
    EXPECT_EQ(wizard_->windowTitle(), "Define a New Policy");
    EXPECT_EQ(wizard_->size(), QSize(590, 540));
    EXPECT_EQ(wizard_->minimumSize(), wizard_->maximumSize());
    EXPECT_TRUE(wizard_->isModal());
    EXPECT_EQ(wizard_->wizardStyle(), QWizard::ModernStyle);
    EXPECT_FALSE(wizard_->testOption(QWizard::HaveHelpButton));
    EXPECT_TRUE(wizard_->testOption(QWizard::IndependentPages));
    EXPECT_TRUE(wizard_->testOption(QWizard::ExtendedWatermarkPixmap));
    EXPECT_FALSE(wizard_->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                                           Qt::WindowContextHelpButtonHint));
    EXPECT_EQ(wizard_->pageIds().size(), 13);
    EXPECT_EQ(wizard_->currentId(), 0);
    EXPECT_EQ(wizard_->frame(0)->title(), "Which type of policy do you want to define?");
    EXPECT_EQ(wizard_->frame(3)->title(), "Which type of service do you want to use in this firewall?");
    EXPECT_EQ(wizard_->frame(9)->title(), "Whom you want to define a policy for?");
    EXPECT_EQ(wizard_->frame(12)->title(), "Should this access be allowed?");
    EXPECT_TRUE(wizard_->frame(1)->subTitle().isEmpty());
}

TEST_F(WizardTest, HostToHostRunStoresTheTunnel) {
    start();
    hostToHostUpToName();
    name("office");
    QSignalSpy changed(wizard_.get(), &Wizard::policiesChanged);
    QSignalSpy added(wizard_.get(), &Wizard::newpolicyAdded);
    std::vector<int> order;
    QObject::connect(wizard_.get(), &Wizard::policiesChanged, [&] { order.push_back(1); });
    QObject::connect(wizard_.get(), &Wizard::newpolicyAdded, [&] { order.push_back(2); });
    finish();
    EXPECT_EQ(visited_, (std::vector<int>{0, 1, 2, 4, 5, 6, 8}));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(wizard_->isVisible());
    EXPECT_TRUE(notifier_.messages().isEmpty());

    const auto list1 = dialog_->policyManager()->getUserPolicies();
    ASSERT_EQ(list1.size(), 1u);
    const PolicyPublicStruct& r = list1.front();
    PolicyPublicStruct want;
    want.ID = 1;
    want.UserServerType = 1;
    want.PolicyType = 1;
    want.ApplyTime = 2;
    std::memcpy(want.Name, "office", 6);
    want.AllowPackets = 1;
    want.Enablity = 1;
    want.Compression = 1;
    want.PolicyOrder = 1;
    policy::setText(want.EncryptionKey, wizard_->profileLayout()->getEncryptionKey().toStdString());
    policy::setText(want.integrityKey, wizard_->profileLayout()->getAuthenticationKey().toStdString());
    std::memcpy(want.sourceTunnelValue, "Me", 2);
    want.DestinationTunnelType = 2;
    std::memcpy(want.DestinationTunnelValue, "3232235876", 10);
    want.DirectionType = 7;
    want.ProtocolType = 6;
    std::memcpy(want.SourcePrt, "0", 1);
    std::memcpy(want.DestinationPrt, "443", 3);
    want.EncryptionAlgorithm = 0x1004;
    want.integrityAlgorithm = 0x5004;
    want.TunnelID = 952;
    EXPECT_EQ(std::strlen(want.EncryptionKey), 32u);
    EXPECT_TRUE(r == want);
    EXPECT_EQ(dialog_->policyManager()->currentTunnelId(), 954u);

    // The dialog's Ok writes it; a new manager reads the same bytes.
    QTest::mouseClick(dialog_->buttonBox()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    const auto stored = storedUserList();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(0, std::memcmp(stored.front().bytes().data(), want.bytes().data(), policy::kPolicyRecordSize));
}

TEST_F(WizardTest, SubnetRunStoresGatewaysAndFirewallRunStoresTheDecision) {
    // Subnet to subnet.
    start();
    wizard_runs::subnetUpToName(*wizard_);
    ASSERT_EQ(wizard_->currentId(), 8) << "a page refused";
    EXPECT_EQ(wizard_->frame(1)->subTitle(), kGatewayEndsSubtitle);
    name("branch");
    finish();
    ASSERT_EQ(dialog_->policyManager()->getUserPolicies().size(), 1u);
    const PolicyPublicStruct tunnel = dialog_->policyManager()->getUserPolicies().front();
    EXPECT_EQ(tunnel.PolicyType, 2);
    EXPECT_EQ(tunnel.AllowNat, 1);
    EXPECT_EQ(tunnel.Compression, 0);
    EXPECT_EQ(std::string(policy::textOf(tunnel.sourceTunnelValue)), "2886729728/16");
    EXPECT_EQ(std::string(policy::textOf(tunnel.DestinationTunnelValue)), "167837696/16");
    EXPECT_EQ(tunnel.detSourceTunnelType, 1);
    EXPECT_EQ(tunnel.detDestinationTunnelType, 1);
    const std::uint8_t* bytes = tunnel.bytes().data();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes + 260, bytes + 264),
              (std::vector<std::uint8_t>{192, 168, 1, 1}));
    EXPECT_EQ(std::vector<std::uint8_t>(bytes + 268, bytes + 272), (std::vector<std::uint8_t>{10, 0, 0, 1}));
    EXPECT_EQ(tunnel.EncryptionAlgorithm, 0x1105u);
    EXPECT_EQ(tunnel.integrityAlgorithm, 0x1105u);
    EXPECT_EQ(tunnel.TunnelID, 952u);

    // A firewall policy in a new wizard of the same opening.
    visited_.clear();
    wizard_ = std::make_unique<Wizard>(dialog_.get(), &keys_);
    QObject::connect(wizard_.get(), &Wizard::newpolicyAdded, &list(),
                     &ModernPoliciesTab::FillModernPoliciesTab);
    QObject::connect(wizard_.get(), &Wizard::policiesChanged, &list(), &ModernPoliciesTab::setModifyFlag);
    QObject::connect(wizard_.get(), &QWizard::currentIdChanged, [this](int id) { visited_.push_back(id); });
    wizard_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard_.get()));
    firewallUpToName();
    name("no-dns");
    finish();
    EXPECT_EQ(visited_, (std::vector<int>{0, 9, 10, 11, 3, 12, 7, 8}));
    const auto list1 = dialog_->policyManager()->getUserPolicies();
    ASSERT_EQ(list1.size(), 2u);
    PolicyPublicStruct want;
    want.ID = 2;
    want.UserServerType = 1;
    want.PolicyType = 3;
    want.ApplyTime = 2;
    std::memcpy(want.Name, "no-dns", 6);
    want.AllowPackets = 0;
    want.Enablity = 1;
    want.Compression = 0;
    want.PolicyOrder = 2;
    want.sourceTunnelType = 2;
    std::memcpy(want.sourceTunnelValue, "167772165", 9);
    want.DestinationTunnelType = 3;
    std::memcpy(want.DestinationTunnelValue, "3232235776/24", 13);
    want.DirectionType = 2;  // inbound, deny
    want.ProtocolType = 17;
    std::memcpy(want.SourcePrt, "0", 1);
    std::memcpy(want.DestinationPrt, "53", 2);
    EXPECT_TRUE(list1[1] == want);
    EXPECT_EQ(dialog_->policyManager()->currentTunnelId(), 956u);  // moved by the tunnel only

    QTest::mouseClick(dialog_->buttonBox()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    const auto stored = storedUserList();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(0, std::memcmp(stored[0].bytes().data(), tunnel.bytes().data(), policy::kPolicyRecordSize));
    EXPECT_EQ(0, std::memcmp(stored[1].bytes().data(), want.bytes().data(), policy::kPolicyRecordSize));
}

TEST_F(WizardTest, SwitchingTheTypeChangesTheOrderAndTheEndsSubtitle) {
    start();
    next();
    EXPECT_EQ(wizard_->currentId(), 1);
    EXPECT_EQ(wizard_->frame(1)->subTitle(), kHostToHostEndsSubtitle);
    back();
    clickIndicator(wizard_->typeLayout()->subnetToSubnetButton());
    next();
    EXPECT_EQ(wizard_->currentId(), 1);
    EXPECT_EQ(wizard_->frame(1)->subTitle(), kGatewayEndsSubtitle);
    EXPECT_EQ(wizard_->endsLayout()->gatewayMode(), TunnelEndsLayout::kGatewayLayout);
    back();
    clickIndicator(wizard_->typeLayout()->firewallButton());
    next();
    EXPECT_EQ(wizard_->currentId(), 9);
    EXPECT_EQ(wizard_->kind(), 3);
    back();
    clickIndicator(wizard_->typeLayout()->hostToHostButton());
    next();
    EXPECT_EQ(wizard_->currentId(), 1);
    EXPECT_EQ(wizard_->frame(1)->subTitle(), kHostToHostEndsSubtitle);
    EXPECT_EQ(wizard_->endsLayout()->gatewayMode(), TunnelEndsLayout::kHostToHost);
}

TEST_F(WizardTest, EveryPageChangeClosesThePopupsOfTheChoosingPages) {
    start();
    next();
    QTest::mouseClick(wizard_->endsLayout()->sourceButton(), Qt::LeftButton);
    ASSERT_NE(wizard_->endsLayout()->popup(), nullptr);
    wizard_->nextId();
    EXPECT_EQ(wizard_->endsLayout()->popup(), nullptr);

    back();
    clickIndicator(wizard_->typeLayout()->firewallButton());
    next();
    ASSERT_EQ(wizard_->currentId(), 9);
    wizard_->identityLayout()->chooser()->qmlFirewallInitilize();
    ASSERT_NE(wizard_->identityLayout()->chooser()->popup(), nullptr);
    back();  // the page change asks for the next page's id
    EXPECT_EQ(wizard_->identityLayout()->chooser()->popup(), nullptr);
}

TEST_F(WizardTest, FullCategoryKeepsTheUserOnTheApplyTimePage) {
    std::vector<PolicyPublicStruct> five;
    for (std::uint32_t id = 1; id <= 5; ++id)
        five.push_back(policyRecord(id, 1, 2, "p" + std::to_string(id)));
    storeFile(1, 2, five);
    start();
    hostToHostUpToName();
    EXPECT_EQ(wizard_->currentId(), 6);
    ASSERT_EQ(notifier_.messages().size(), 1);
    EXPECT_EQ(notifier_.messages()[0].message.title, "Error");
    EXPECT_EQ(notifier_.messages()[0].message.text, kCategoryFullText);
    EXPECT_EQ(notifier_.messages()[0].message.kind, ui::MessageKind::Critical);

    // The other category has room.
    wizard_->tunnelApplyTimeLayout()->setApplyTime(TunnelApplyTimeLayout::kModuleAttached);
    next();
    EXPECT_EQ(wizard_->currentId(), 8);
}

TEST_F(WizardTest, RefusedSaveStaysOnTheNamePageAndFinishRetries) {
    start();
    hostToHostUpToName();
    name("office");
    for (int id = 950; id <= 998; id += 2) dialog_->usedTunnelIds() << QString::number(id);
    QSignalSpy changed(wizard_.get(), &Wizard::policiesChanged);
    QSignalSpy added(wizard_.get(), &Wizard::newpolicyAdded);
    finish();
    EXPECT_EQ(wizard_->currentId(), 8);
    EXPECT_TRUE(wizard_->isVisible());
    ASSERT_EQ(notifier_.messages().size(), 1);
    EXPECT_EQ(notifier_.messages()[0].message.text, kTunnelIdCreationFailedText);
    EXPECT_TRUE(dialog_->policyManager()->getUserPolicies().empty());
    EXPECT_EQ(dialog_->policyManager()->currentTunnelId(), 0u);
    EXPECT_EQ(changed.count(), 0);

    dialog_->usedTunnelIds().clear();
    finish();
    EXPECT_FALSE(wizard_->isVisible());
    ASSERT_EQ(dialog_->policyManager()->getUserPolicies().size(), 1u);
    EXPECT_EQ(std::string(policy::textOf(dialog_->policyManager()->getUserPolicies().front().Name)),
              "office");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(added.count(), 1);
}

}  // namespace
}  // namespace corvan::policy_editor::testing
