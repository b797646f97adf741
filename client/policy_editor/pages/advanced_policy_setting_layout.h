// The "Advanced" tab of the tunnel policy editor: whether packets from any
// NAT are accepted (AllowNat) and the virtual IP mode and address
// (VirtualIPType, VirtualIPValue).
//
// - "Virtual IP": Disable (0, ticked at start), Dynamic (1), Static (2).
//   Ticking Static shows the address edit and resets it to "0.0.0.0";
//   leaving Static hides the edit and keeps its text, which
//   getVirtualIpText still returns.
// - "NAT Decision" (not on a firewall page, kind 3): "Accept packets from
//   any NAT", ticked at start. Its source and destination rows (a "From
//   Packet"/"Specific" choice and a gateway address each) are made hidden
//   and nothing shows them; their getters are kept for the record's fields.
// - setAdvancedValues fills the page from a record whose addresses come as
//   the decimal texts of their 32-bit values; the edits show them dotted,
//   first octet from the low byte.
#pragma once

#include <QGridLayout>
#include <QPointer>
#include <QString>
#include <cstdint>

#include "client/ui/widgets/gip_edit.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QWidget;

namespace corvan::policy_editor {

class AdvancedPolicySettingLayout : public QGridLayout {
    Q_OBJECT
public:
    static constexpr std::uint16_t kFirewallKind = 3;
    // VirtualIPType values.
    static constexpr int kVipDisabled = 0;
    static constexpr int kVipDynamic = 1;
    static constexpr int kVipStatic = 2;

    // The address edits are made with `parent` (may be null).
    AdvancedPolicySettingLayout(std::uint16_t kind, QWidget* parent = nullptr);
    ~AdvancedPolicySettingLayout() override;

    // In this order: the NAT tick (allowNat 1 ticks it, anything else
    // unticks it); the virtual IP mode (0, 1, 2; other values change
    // nothing); the two hidden choices; then each address text read as an
    // unsigned decimal (no number reads as 0), cut to its low 32 bits and
    // shown dotted.
    void setAdvancedValues(std::uint8_t allowNat, std::uint16_t virtualIpType, QString virtualIp,
                           std::uint16_t sourceType, QString source, std::uint16_t destinationType,
                           QString destination);

    bool isNatAllowed() const;
    int getVirtualIpType() const;
    QString getVirtualIpText() const;
    int getNatIp() const { return 0; }  // the page offers no NAT address
    int getSourceType() const;
    int getDestinationType() const;
    QString getSourceText() const;
    QString getDestinationText() const;

    QGroupBox* virtualIpGroup() const { return vipGroup_; }
    QGroupBox* natGroup() const { return natGroup_; }
    QRadioButton* disableButton() const { return vipDisable_; }
    QRadioButton* dynamicButton() const { return vipDynamic_; }
    QRadioButton* staticButton() const { return vipStatic_; }
    ui::GIPEdit* virtualIpEdit() const { return vipEdit_; }
    QCheckBox* natTick() const { return natTick_; }
    QComboBox* sourceChoice() const { return sourceType_; }
    QComboBox* destinationChoice() const { return destinationType_; }
    ui::GIPEdit* sourceEdit() const { return sourceEdit_; }
    ui::GIPEdit* destinationEdit() const { return destinationEdit_; }

public slots:
    void VipTypeChanged();
    void tunnelDestinationTypeChanged(QString destinationType);
    void tunnelSourceTypeChanged(QString sourceType);

private:
    std::uint16_t kind_;
    QGroupBox* vipGroup_;
    QRadioButton* vipDisable_;
    QRadioButton* vipDynamic_;
    QRadioButton* vipStatic_;
    QLineEdit* dynamicPlaceholder_;
    QPointer<ui::GIPEdit> vipEdit_;
    QGroupBox* natGroup_;
    QCheckBox* natTick_;
    QLabel* sourceLabel_;
    QComboBox* sourceType_;
    QPointer<ui::GIPEdit> sourceEdit_;
    QLabel* destinationLabel_;
    QComboBox* destinationType_;
    QPointer<ui::GIPEdit> destinationEdit_;
};

}  // namespace corvan::policy_editor
