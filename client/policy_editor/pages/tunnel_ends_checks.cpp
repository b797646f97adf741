// The checks of the tunnel ends page: validators, live markers and the page
// check run before the wizard leaves the page or the editor saves.
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QRegExpValidator>
#include <algorithm>
#include <vector>

#include "client/policy_editor/pages/firewall_end_chooser.h"
#include "client/policy_editor/pages/tunnel_ends_layout.h"
#include "client/policy_editor/pages/tunnel_ends_numbers.h"
#include "policy/policy_text.h"

namespace corvan::policy_editor {

namespace {

const char kPictureProperty[] = "corvanPicture";
const char kAnyUserValue[] = "UseRs:AnY";

const QString kValidStyle = QStringLiteral("border: 2px solid green; background: rgb(255,255,255)");
const QString kInvalidStyle = QStringLiteral("border: 2px solid red; background: rgb(255,255,192)");

QString text(const QLineEdit* field) {
    return field == nullptr ? QString() : field->text();
}

}  // namespace

QRegExpValidator* TunnelEndsLayout::validatorFor(const QString& expression, QRegExpValidator*& cached) {
    pattern_.setPattern(expression);
    pattern_.setCaseSensitivity(Qt::CaseInsensitive);
    // One validator per expression, made on first use and owned by the page:
    // the live checks call the factories on every key press.
    if (cached == nullptr) cached = new QRegExpValidator(pattern_, this);
    lastValidator_ = cached;
    return cached;
}

QRegExpValidator* TunnelEndsLayout::ipPatternValidator() {
    return validatorFor(SelectionFirewallLayout::singleAddressPattern(), ipValidator_);
}

QRegExpValidator* TunnelEndsLayout::namePatternValidator() {
    return validatorFor(SelectionFirewallLayout::namePattern(), nameValidator_);
}

QRegExpValidator* TunnelEndsLayout::networkPatternValidator() {
    return validatorFor(SelectionFirewallLayout::rangeOrSubnetPattern(), networkValidator_);
}

bool TunnelEndsLayout::matchesPattern(const QString& value) const {
    return pattern_.exactMatch(value);
}

bool TunnelEndsLayout::checkNetworkText(const QString& value) const {
    if (value.contains(QLatin1Char('/'))) {
        const QStringList parts = value.split(QLatin1Char('/'));
        return policy::PolicyWizardCommon(policy::kDefaultAnsiCodePage)
            .isValidSubnet(parts[0].toStdString(), parts[1].toStdString());
    }
    if (value.contains(QLatin1Char('-'))) {
        const QStringList parts = value.split(QLatin1Char('-'));
        return tunnel_ends::hostOrder(parts[0]) < tunnel_ends::hostOrder(parts[1]) &&
               tunnel_ends::isDotted(parts[0]) && tunnel_ends::isDotted(parts[1]);
    }
    return tunnel_ends::isDotted(value);
}

bool TunnelEndsLayout::isStorableHost(const QString& value) const {
    return common::isHostAddress(tunnel_ends::hostOrder(value));
}

bool TunnelEndsLayout::isStorableNetwork(const QString& value) const {
    if (value.contains(QLatin1Char('/'))) {
        const std::uint32_t address = tunnel_ends::hostOrder(value.section(QLatin1Char('/'), 0, 0));
        return tunnel_ends::isUsable(address) || address == 0xFFFFFFFFu;
    }
    if (value.contains(QLatin1Char('-'))) {
        const QStringList parts = value.split(QLatin1Char('-'));
        return tunnel_ends::isUsable(tunnel_ends::hostOrder(parts[0])) &&
               tunnel_ends::isUsable(tunnel_ends::hostOrder(parts[1]));
    }
    return tunnel_ends::isUsable(tunnel_ends::hostOrder(value));
}

bool TunnelEndsLayout::isEndValueValid(std::uint16_t kind, QLineEdit* field) {
    const QString value = text(field);
    switch (kind) {
        case 0:
        case 1:
            if (gatewayMode_ != kGatewayLayout) return true;
            ipPatternValidator();
            return matchesPattern(value);
        case 2:
        case 3:
            return isTrafficValueValid(kind, field);
        default:
            return false;
    }
}

bool TunnelEndsLayout::isTrafficValueValid(std::uint16_t kind, QLineEdit* field) {
    const QString value = text(field);
    if (kind == 2) {
        ipPatternValidator();
        return matchesPattern(value) && isStorableHost(value);
    }
    if (kind == 3) {
        if (!checkNetworkText(value)) return false;
        networkPatternValidator();
        return matchesPattern(value) && isStorableNetwork(value);
    }
    return false;
}

void TunnelEndsLayout::mark(bool valid, QLineEdit* field, QLabel* marker) {
    const QString picture =
        QStringLiteral(":/") + imageFolder_ + (valid ? QStringLiteral("/ok.png") : QStringLiteral("/delete.png"));
    marker->setProperty(kPictureProperty, picture);
    marker->setPixmap(QPixmap(picture));
    field->setStyleSheet(valid ? kValidStyle : kInvalidStyle);
}

void TunnelEndsLayout::markEndValue(bool valid, QLineEdit* field, QLabel* marker) {
    if (field == nullptr || marker == nullptr) return;
    mark(valid, field, marker);
    marker->setVisible(field->text() != QLatin1String("Any User"));
}

void TunnelEndsLayout::markTrafficValue(bool valid, QLineEdit* field, QLabel* marker) {
    if (field == nullptr || marker == nullptr) return;
    mark(valid, field, marker);
    marker->show();
}

void TunnelEndsLayout::txtSourceChangeText() {
    markEndValue(isEndValueValid(sourceType_, sourceField_), sourceField_, sourceMarker_);
}

void TunnelEndsLayout::txtDestinationChangeText() {
    markEndValue(isEndValueValid(destinationType_, destinationField_), destinationField_, destinationMarker_);
}

void TunnelEndsLayout::txtGatewaySourceChangeText() {
    markTrafficValue(isTrafficValueValid(sourceTrafficType_, sourceTrafficField_), sourceTrafficField_,
                     sourceTrafficMarker_);
}

void TunnelEndsLayout::txtGatewayDestinationChangeText() {
    markTrafficValue(isTrafficValueValid(destinationTrafficType_, destinationTrafficField_),
                     destinationTrafficField_, destinationTrafficMarker_);
}

bool TunnelEndsLayout::refuse(const QString& message) {
    emit showMessage(QStringLiteral("Error"), message, QMessageBox::Critical);
    return false;
}

bool TunnelEndsLayout::checkEnd(int side) {
    const bool source = side == kSourceSide;
    const std::uint16_t type = source ? sourceType_ : destinationType_;
    QLineEdit* field = source ? sourceField_ : destinationField_;
    const QString value = text(field);
    const QString values = QStringLiteral("Please fill the required tunnel end values.");
    const QString single = QStringLiteral("Please fill the required tunnel end value.");
    switch (type) {
        case 0:
            if (value.isEmpty()) return refuse(source ? values : single);
            if (value == QLatin1String(kAnyUserValue)) return true;
            return isEndValueValid(type, field) || refuse(QStringLiteral("The specified user does not exist."));
        case 1:
            if (value.isEmpty()) return refuse(source ? values : single);
            return isEndValueValid(type, field) || refuse(QStringLiteral("Please set valid values for tunnel ends."));
        case 2:
            if (value.isEmpty()) return refuse(source ? single : values);
            // A dotted address that is no host address would be dropped by
            // the token's reader; its marker is red as well.
            if (tunnel_ends::isDotted(value) && isStorableHost(value)) return true;
            return refuse(QStringLiteral("The specified IP address is invalid."));
        case 3:
            if (value.isEmpty()) return refuse(single);
            if (isTrafficValueValid(type, field)) return true;
            return refuse(QStringLiteral("The specified network address is invalid."));
        case 4:
            return true;
        default:
            return refuse(source ? QStringLiteral("Please specify tunnel ends and direction.") : values);
    }
}

bool TunnelEndsLayout::checkTraffic(int side) {
    const bool source = side == kSourceSide;
    const std::uint16_t type = source ? sourceTrafficType_ : destinationTrafficType_;
    QLineEdit* field = source ? sourceTrafficField_ : destinationTrafficField_;
    const QString value = text(field);
    switch (type) {
        case 2:
            if (value.isEmpty()) return refuse(QStringLiteral("Please fill the required traffic end values."));
            if (tunnel_ends::isDotted(value) && isStorableHost(value)) return true;
            return refuse(QStringLiteral("The specified IP address is invalid."));
        case 3:
            if (value.isEmpty()) return refuse(QStringLiteral("Please fill the required traffic end value."));
            if (isTrafficValueValid(type, field)) return true;
            return refuse(QStringLiteral("The specified network address is invalid."));
        default:
            return refuse(QStringLiteral("Please specify traffic type."));
    }
}

bool TunnelEndsLayout::checkPage() {
    if (text(sourceField_) == QLatin1String(kAnyUserValue) && text(destinationField_) == QLatin1String(kAnyUserValue))
        return refuse(QStringLiteral("'Any User' can be selected only for one side of a tunnel."));
    if (!checkEnd(kSourceSide) || !checkEnd(kDestinationSide)) return false;
    if (gatewayMode_ == kGatewayLayout && (!checkTraffic(kSourceSide) || !checkTraffic(kDestinationSide)))
        return false;
    if (direction_ > 8) return refuse(QStringLiteral("Please specify direction.(Step2)"));
    const bool combination = checkEndsCombination();
    // Runs after a refused combination too, so the editor may show both.
    if (editMode_ == kEditorTab && text(tunnelIdField_).isEmpty())
        return refuse(QStringLiteral("Please fill the required tunnel ID values."));
    return combination;
}

bool TunnelEndsLayout::checkEndsCombination() {
    const QString unsupported = QStringLiteral("The selected combination of tunnel ends and direction is not supported.");
    // Equal ends are compared as the record will hold them, so "10.0.0.01"
    // and "10.0.0.1" are the same host.
    if (!text(sourceField_).isEmpty() && !text(destinationField_).isEmpty() &&
        getSourceEndValue() == getDestinationEndValue())
        return refuse(unsupported);
    if (gatewayMode_ == kGatewayLayout) {
        if (text(sourceTrafficField_).isEmpty() || text(destinationTrafficField_).isEmpty() ||
            getSourceTrafficValue() == getDestinationTrafficValue())
            return refuse(unsupported);
    }
    std::vector<policy::EndTypePair> allowed;
    policy::PolicyWizardCommon(policy::kDefaultAnsiCodePage).fillEndTypePairs(allowed);
    policy::EndTypePair pair;
    pair.sourceTunnelType = sourceType_;
    pair.DestinationTunnelType = destinationType_;
    if (std::find(allowed.begin(), allowed.end(), pair) == allowed.end()) return refuse(unsupported);
    return true;
}

}  // namespace corvan::policy_editor
