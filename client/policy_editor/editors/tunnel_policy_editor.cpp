#include "client/policy_editor/editors/tunnel_policy_editor.h"

#include <QDialogButtonBox>
#include <QEvent>
#include <QIcon>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cstring>

#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/policy_editor/pages/advanced_policy_setting_layout.h"
#include "client/policy_editor/pages/policy_description_layout.h"
#include "client/policy_editor/pages/security_profile_page.h"
#include "client/policy_editor/pages/service_page.h"
#include "client/policy_editor/pages/tunnel_apply_time_layout.h"
#include "client/policy_editor/pages/tunnel_ends_layout.h"
#include "client/policy_editor/wizard/policy_assembler.h"
#include "client/ui/seams/notifier.h"
#include "client/ui/widgets/common_tools.h"
#include "client/ui/widgets/fit.h"
#include "common/common_tools.h"
#include "crypto/crlib.h"
#include "platform/byte_order.h"
#include "policy/policy_text.h"

namespace corvan::policy_editor {

namespace {

QString fieldQString(const char* text, int width) {
    return QString::fromStdString(policy::charsToQString(text, width));
}

}  // namespace

std::uint32_t gatewayHostOrder(std::uint32_t stored) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &stored, sizeof stored);
    return platform::loadBe32(bytes);
}

DlgEditModernPolicy::DlgEditModernPolicy(DlgModernPolicy* owner, int policyId, const QString& policyName,
                                         std::uint16_t policyType, KeyRandomSource* random)
    : QDialog(owner), policyId_(policyId), policyType_(policyType), owner_(owner) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(QIcon(QString::fromLatin1(kEditorIcon)));
    setWindowTitle(QStringLiteral("Edit Modern Policy:[%1]").arg(policyName));
    setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint);
    setModal(true);
    ui::CommonTools::centerWidget(this, 590, 500);

    tabs_ = new QTabWidget(this);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    buttons_->button(QDialogButtonBox::Ok)->setDefault(true);
    auto* column = new QVBoxLayout(this);
    column->addWidget(tabs_);
    column->addWidget(buttons_);
    installEventFilter(this);

    description_ = new PolicyDescriptionLayout(1, true);
    addTab(description_, QStringLiteral("General"));
    ends_ = new TunnelEndsLayout(this, TunnelEndsLayout::kEditorTab);
    addTab(ends_, QStringLiteral("Tunnel Ends"));
    service_ = new ServiceTypeLayout(ServiceTypeLayout::kEditorTunnelPage, 0, nullptr);
    addTab(service_, QStringLiteral("Service"));
    profile_ = new EncryptionTypeLayout(random);
    addTab(profile_, QStringLiteral("Security Profile"));
    applyTime_ = new TunnelApplyTimeLayout(1);
    addTab(applyTime_, QStringLiteral("Duration"));
    advanced_ = new AdvancedPolicySettingLayout(policyType_);
    addTab(advanced_, QStringLiteral("Advanced"));

    connect(buttons_, &QDialogButtonBox::accepted, this, &DlgEditModernPolicy::saveEditedPolicyToDB);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(this, &DlgEditModernPolicy::closeOpenPopupsSig, ends_, &TunnelEndsLayout::closeOpenedPopups);
    connect(tabs_, &QTabWidget::currentChanged, ends_, &TunnelEndsLayout::closeOpenedPopups);
    connect(frames_[kEndsTab], &PolicyPageCreator::closeOpenPopupsSig, ends_,
            &TunnelEndsLayout::closeOpenedPopups);
    connect(this, &DlgEditModernPolicy::showMessage, this, &DlgEditModernPolicy::showMessageBox);

    loaded_ = loadPolicy();
    // 590 x 500 at the least; larger where a tab's content needs it.
    ui::fit::growToFit(this, QSize(590, 500), true);
    // A half-filled editor would store the defaults of the tabs not filled.
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(loaded_);

    PolicyPages pages;
    pages.ends = ends_;
    pages.tunnelService = service_;
    pages.profile = profile_;
    pages.tunnelApplyTime = applyTime_;
    pages.description = description_;
    pages.advanced = advanced_;
    assembler_ = std::make_unique<PolicyAssembler>(pages, owner_);
}

DlgEditModernPolicy::~DlgEditModernPolicy() {
    ends_->closeOpenedPopups();
}

PolicyPageCreator* DlgEditModernPolicy::addTab(QLayout* layout, const QString& title) {
    auto* frame = new PolicyPageCreator(layout, QString(), QString());
    frames_[tabs_->count()] = frame;
    tabs_->addTab(frame, title);
    return frame;
}

QString DlgEditModernPolicy::algorithmName(std::uint32_t id) {
    char name[32] = {};
    if (crypto::crlib_algorithm_name(static_cast<std::int32_t>(id), name) != 1) return QString();
    name[sizeof name - 1] = '\0';
    return QString::fromLatin1(name);
}

QString DlgEditModernPolicy::integrityAlgorithmText(std::uint32_t id) {
    const QString name = algorithmName(id).toUpper();
    if (name.isEmpty() || name == QLatin1String("MD5") || name == QLatin1String("SHA1") ||
        name == QLatin1String("SHA256"))
        return name;
    return name + QStringLiteral("-MAC");
}

QString DlgEditModernPolicy::encryptionAlgorithmText(std::uint32_t id) {
    const QString name = algorithmName(id).toUpper();
    // The assembler stores a profile without encryption as id 0, which no
    // algorithm of the library has.
    if (name.isEmpty() && id == 0) return QStringLiteral("NONE");
    return name;
}

bool DlgEditModernPolicy::loadPolicy() {
    policy::ModulePolicyManager* manager = owner_ != nullptr ? owner_->policyManager() : nullptr;
    policy::PolicyPublicStruct record;
    policy::PolicyAdvancedStruct advanced{};
    const auto id = static_cast<std::uint32_t>(policyId_);
    if (manager == nullptr || !manager->getPolicy(id, &record) || !manager->getPolicyAdvanced(id, &advanced)) {
        emit showMessage(QStringLiteral("Error"), QString::fromLatin1(kTunnelLoadFailedText));
        return false;
    }

    description_->loadTunnelPolicy(fieldQString(record.Name, sizeof record.Name), QString(), record.Enablity,
                                   record.Compression);

    const policy::PolicyWizardCommon common;
    auto display = [&common](std::uint16_t kind, const std::string& text) {
        return QString::fromStdString(common.endPointDisplayText(text, kind));
    };
    // The gateway fields keep the address in network byte order; the ends
    // page reads the number with the first octet most significant.
    ends_->loadPolicyEnds(
        record.PolicyType, record.sourceTunnelType,
        display(record.sourceTunnelType, policy::charsToQString(record.sourceTunnelValue)),
        record.DestinationTunnelType,
        display(record.DestinationTunnelType, policy::charsToQString(record.DestinationTunnelValue)),
        record.DirectionType, record.TunnelID, record.detSourceTunnelType,
        display(2, std::to_string(gatewayHostOrder(record.detSourceTunnelValue))), record.detDestinationTunnelType,
        display(2, std::to_string(gatewayHostOrder(record.detDestinationTunnelValue))));

    policy::PolicySrvStruct service{};
    if (!manager->getPolicyService(id, &service)) {
        emit showMessage(QStringLiteral("Error"), QString::fromLatin1(kServiceLoadFailedText));
        return false;
    }
    service_->setService(service, 0, QString(), 0, QString(), 0);

    const QString profileText =
        QStringLiteral("%1/%2")
            .arg(integrityAlgorithmText(record.integrityAlgorithm),
                 encryptionAlgorithmText(record.EncryptionAlgorithm))
            .toUpper();
    profile_->setProfile(profileText, fieldQString(record.EncryptionKey, sizeof record.EncryptionKey),
                         fieldQString(record.integrityKey, sizeof record.integrityKey));

    applyTime_->setApplyTime(record.ApplyTime);

    advanced_->setAdvancedValues(record.AllowNat, record.VirtualIPType, QString::number(record.VirtualIPValue),
                                 record.detSourceTunnelType, QString::number(record.detSourceTunnelValue),
                                 record.detDestinationTunnelType,
                                 QString::number(record.detDestinationTunnelValue));
    return true;
}

// A static virtual IP must be a complete dotted address other than 0.0.0.0:
// the record would otherwise take a part-typed text as a zero-filled one.
bool DlgEditModernPolicy::checkVirtualIp() {
    if (advanced_->getVirtualIpType() != AdvancedPolicySettingLayout::kVipStatic) return true;
    const QString text = advanced_->getVirtualIpText();
    const std::string latin = text.toStdString();
    if (common::CommonTools::isValidIpText(latin) && common::CommonTools::Ip2Dw(latin) != 0) return true;
    tabs_->setCurrentIndex(kAdvancedTab);
    emit showMessage(QStringLiteral("Error"), QString::fromLatin1(kInvalidVirtualIpText));
    return false;
}

void DlgEditModernPolicy::saveEditedPolicyToDB() {
    if (!loaded_) return;
    char errorText[PolicyAssembler::kErrorTextSize];
    std::memset(errorText, 0, sizeof errorText);
    assembler_->setEditedPolicyType(policyType_);
    assembler_->setEditedId(static_cast<std::uint32_t>(policyId_));

    if (!ends_->checkPage()) return;
    if (!description_->checkName()) {
        tabs_->setCurrentIndex(kGeneralTab);
        return;
    }
    if (!profile_->checkProfile()) {
        tabs_->setCurrentIndex(kProfileTab);
        return;
    }
    if (!checkVirtualIp()) return;

    const std::uint16_t kind = policyType_ == policy::kPolicyHostToHost ? kAssembleTunnel : kAssembleSubnetTunnel;
    if (assembler_->savePolicy(kind, true, errorText)) {
        emit policiesChanged();
        emit newpolicyAdded();
        accept();
        return;
    }
    ui::Message message;
    message.kind = ui::MessageKind::Critical;
    message.title = QStringLiteral("Error");
    message.text = QString::fromUtf8(errorText);
    ui::notifier().ask(this, message);
}

void DlgEditModernPolicy::showMessageBox(QString messageTitle, QString messageText) {
    ui::Message message;
    message.kind = ui::MessageKind::Critical;
    message.title = messageTitle;
    message.text = messageText;
    message.windowIcon = QString::fromLatin1(kEditorIcon);
    ui::notifier().ask(nullptr, message);
}

bool DlgEditModernPolicy::eventFilter(QObject* watched, QEvent* event) {
    if (watched == this && event->type() == QEvent::MouseButtonPress) emit closeOpenPopupsSig();
    return QDialog::eventFilter(watched, event);
}

}  // namespace corvan::policy_editor
