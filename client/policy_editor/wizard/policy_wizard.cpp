#include "client/policy_editor/wizard/policy_wizard.h"

#include <cstring>

#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/policy_editor/pages/firewall_pages.h"
#include "client/policy_editor/pages/policy_compression_layout.h"
#include "client/policy_editor/pages/policy_description_layout.h"
#include "client/policy_editor/pages/policy_type_selection_layout.h"
#include "client/policy_editor/pages/security_profile_page.h"
#include "client/policy_editor/pages/service_page.h"
#include "client/policy_editor/pages/tunnel_apply_time_layout.h"
#include "client/policy_editor/pages/tunnel_ends_layout.h"
#include "client/policy_editor/wizard/policy_assembler.h"
#include "client/ui/seams/notifier.h"
#include "client/ui/widgets/fit.h"

namespace corvan::policy_editor {

namespace {

const char kApplyTimeTitle[] = "When do you want this policy to apply?";
const char kApplyTimeSubtitle[] =
    "Each policy may apply in different situations. Policies which reside in higher priority situations will "
    "override other policies.";

}  // namespace

H2HPolicyWizard::H2HPolicyWizard(DlgModernPolicy* dialog, KeyRandomSource* random)
    : QWizard(nullptr), dialog_(dialog) {
    setOption(QWizard::HaveHelpButton, false);
    setOption(QWizard::IndependentPages, true);
    setOption(QWizard::ExtendedWatermarkPixmap, true);
    // The same header on every desktop.
    setWizardStyle(QWizard::ModernStyle);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint);
    setWindowTitle(QStringLiteral("Define a New Policy"));
    setModal(true);

    type_ = new PolicyTypeSelectionLayout();
    addFrame(kTypePage, type_, QStringLiteral("Which type of policy do you want to define?"), QString());

    ends_ = new TunnelEndsLayout(this, TunnelEndsLayout::kWizardPage);
    ends_->setGatewayMode(TunnelEndsLayout::kHostToHost);
    addFrame(kEndsPage, ends_, QStringLiteral("Define scenario components"), QString());

    tunnelService_ = new ServiceTypeLayout(ServiceTypeLayout::kWizardTunnelPage, 0, nullptr);
    addFrame(kTunnelServicePage, tunnelService_, QStringLiteral("Define service type"),
             QStringLiteral(
                 "You can define a tunnel to route a specific traffic or choose \"Any\" to let any type "
                 "of traffic passing through the tunnel. You can add new traffic types or services by "
                 "clicking the plus button."));

    firewallService_ = new ServiceTypeLayout(ServiceTypeLayout::kFirewallPage, 0, nullptr);
    addFrame(
        kFirewallServicePage, firewallService_, firewallService_->getTitle(),
        QStringLiteral("You can define a firewall policy for any or a specific traffic type. You can add new "
                       "traffic types or services by clicking the plus button."));

    profile_ = new EncryptionTypeLayout(random);
    addFrame(
        kProfilePage, profile_, QStringLiteral("How do you want to secure the tunnel?"),
        QStringLiteral("To secure the tunnel select one of the following security profiles or define a new "
                       "one.\nNote that you can customize the selected profile keys."));

    compression_ = new PolicyCompressionLayout();
    addFrame(kCompressionPage, compression_,
             QStringLiteral("Do you want to compress the traffic on this channel?"),
             QStringLiteral("You can reduce your network load by compressing the crossing traffic."));

    tunnelApplyTime_ = new TunnelApplyTimeLayout(kTunnelKind);
    addFrame(kTunnelApplyTimePage, tunnelApplyTime_, QString::fromUtf8(kApplyTimeTitle),
             QString::fromUtf8(kApplyTimeSubtitle));
    firewallApplyTime_ = new TunnelApplyTimeLayout(kFirewallKind);
    addFrame(kFirewallApplyTimePage, firewallApplyTime_, QString::fromUtf8(kApplyTimeTitle),
             QString::fromUtf8(kApplyTimeSubtitle));

    description_ = new PolicyDescriptionLayout(kind_, false);
    addFrame(
        kDescriptionPage, description_, QStringLiteral("Define a name"),
        QStringLiteral("All policies must have a name. Also, it is recommended to describe the scenario for "
                       "which this policy has written."));

    identity_ = new WhomDefineFirewallPolicy(this);
    addFrame(kIdentityPage, identity_, identity_->getTitle(),
             QStringLiteral(
                 "Here, you can define firewall policies for all users and hosts of your network, "
                 "centrally.First, specify the identity whom you want to define a policy for by clicking "
                 "on the following question mark."));
    direction_ = new InboundOutboundFirewallSelectionLayout(this);
    addFrame(kDirectionPage, direction_, direction_->getTitle(),
             QStringLiteral("Second, select the traffic direction."));
    traffic_ = new SourceFirewallTrafficLayout(this);
    addFrame(kTrafficPage, traffic_, traffic_->getTitle(),
             QStringLiteral("Third, select the traffic source/destination."));
    access_ = new FirewallAccessAllow(this);
    addFrame(kAccessPage, access_, access_->getTitle(),
             QStringLiteral("Finally, specify weather you want to permit this traffic or not."));

    // 590 x 540 at the least; larger where a page's texts and fields need it.
    ui::fit::growToFit(this, QSize(590, 540), true);

    connect(frames_[kEndsPage], &PolicyPageCreator::closeOpenPopupsSig, ends_,
            &TunnelEndsLayout::closeOpenedPopups);
    connect(frames_[kIdentityPage], &PolicyPageCreator::closeOpenPopupsSig, identity_,
            &WhomDefineFirewallPolicy::closeOpenedPopups);
    connect(frames_[kTrafficPage], &PolicyPageCreator::closeOpenPopupsSig, traffic_,
            &SourceFirewallTrafficLayout::closeOpenedPopups);

    setStartId(kTypePage);

    PolicyPages pages;
    pages.type = type_;
    pages.ends = ends_;
    pages.tunnelService = tunnelService_;
    pages.firewallService = firewallService_;
    pages.profile = profile_;
    pages.compression = compression_;
    pages.tunnelApplyTime = tunnelApplyTime_;
    pages.firewallApplyTime = firewallApplyTime_;
    pages.description = description_;
    pages.identity = identity_;
    pages.traffic = traffic_;
    pages.access = access_;
    assembler_ = std::make_unique<PolicyAssembler>(pages, dialog_);
}

// The assembler goes first (member order), then QWizard deletes the page
// frames with their layouts.
H2HPolicyWizard::~H2HPolicyWizard() {
    closePopups();
}

void H2HPolicyWizard::addFrame(int id, QLayout* layout, const QString& title, const QString& subTitle) {
    auto* frame = new PolicyPageCreator(layout, title, subTitle);
    frames_[static_cast<std::size_t>(id)] = frame;
    setPage(id, frame);
}

void H2HPolicyWizard::closePopups() const {
    ends_->closeOpenedPopups();
    identity_->closeOpenedPopups();
    traffic_->closeOpenedPopups();
}

int H2HPolicyWizard::nextId() const {
    closePopups();
    switch (currentId()) {
        case kTypePage:
            return kind_ == kTunnelKind ? kEndsPage : kIdentityPage;
        case kEndsPage:
            return kTunnelServicePage;
        case kTunnelServicePage:
            return kProfilePage;
        case kFirewallServicePage:
            return kAccessPage;
        case kProfilePage:
            return kCompressionPage;
        case kCompressionPage:
            return kTunnelApplyTimePage;
        case kTunnelApplyTimePage:
        case kFirewallApplyTimePage:
            return kDescriptionPage;
        case kIdentityPage:
            return kDirectionPage;
        case kDirectionPage:
            return kTrafficPage;
        case kTrafficPage:
            return kFirewallServicePage;
        case kAccessPage:
            return kFirewallApplyTimePage;
        default:
            return -1;
    }
}

bool H2HPolicyWizard::validateCurrentPage() {
    kind_ = type_->isTunnel() ? kTunnelKind : kFirewallKind;
    return validatePage(currentId());
}

bool H2HPolicyWizard::validatePage(int id) {
    switch (id) {
        case kTypePage:
            if (kind_ == kTunnelKind) {
                const std::uint16_t topology = type_->tunnelTopology();
                ends_->setEditMode(TunnelEndsLayout::kWizardPage);
                ends_->setGatewayMode(topology == PolicyTypeSelectionLayout::kSubnetToSubnet
                                          ? TunnelEndsLayout::kGatewayLayout
                                          : TunnelEndsLayout::kHostToHost);
                frames_[kEndsPage]->setSubTitle(QString::fromUtf8(
                    topology == PolicyTypeSelectionLayout::kSubnetToSubnet ? kGatewayEndsSubtitle
                                                                           : kHostToHostEndsSubtitle));
            }
            return true;
        case kEndsPage:
            if (!ends_->checkPage()) return false;
            ends_->closeOpenedPopups();
            return true;
        case kTunnelServicePage:
            return tunnelService_->checkServiceSelected();
        case kFirewallServicePage:
            access_->setPolicyEnds(identity_->getEndType(), identity_->getEndValue(false),
                                   traffic_->getEndType(), traffic_->getEndValue(false),
                                   direction_->getDirection(), firewallService_->getPictureServiceName());
            return true;
        case kProfilePage:
            return profile_->checkProfile();
        case kTunnelApplyTimePage:
        case kFirewallApplyTimePage:
            if (assembler_->canAddToCategory(static_cast<std::uint16_t>(kind_))) return true;
            showError(QString::fromUtf8(kCategoryFullText));
            return false;
        case kDescriptionPage:
            return description_->checkName() && savePolicy();
        case kIdentityPage:
            if (!identity_->checkPage()) return false;
            direction_->setIdentity(identity_->getEndType(), identity_->getEndValue(false));
            return true;
        case kDirectionPage:
            if (!direction_->checkPage()) return false;
            traffic_->setIdentity(identity_->getEndType(), identity_->getEndValue(false),
                                  direction_->getDirection());
            return true;
        case kTrafficPage:
            if (!traffic_->checkPage()) return false;
            firewallService_->setFirewallEnds(identity_->getEndType(), identity_->getEndValue(false),
                                              traffic_->getEndType(), traffic_->getEndValue(false),
                                              direction_->getDirection(), QStringLiteral("ANY"));
            return true;
        default:
            return true;
    }
}

bool H2HPolicyWizard::savePolicy() {
    char errorText[PolicyAssembler::kErrorTextSize];
    std::memset(errorText, 0, sizeof errorText);
    if (assembler_->savePolicy(static_cast<std::uint16_t>(kind_), false, errorText)) {
        emit policiesChanged();
        emit newpolicyAdded();
        return true;
    }
    showError(QString::fromUtf8(errorText));
    return false;
}

void H2HPolicyWizard::showError(const QString& text) {
    ui::Message message;
    message.kind = ui::MessageKind::Critical;
    message.title = QStringLiteral("Error");
    message.text = text;
    message.windowIcon = QStringLiteral(":/Images/ModernPolicies.png");
    ui::notifier().ask(nullptr, message);
}

}  // namespace corvan::policy_editor
