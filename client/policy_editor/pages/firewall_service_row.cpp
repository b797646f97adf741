#include "client/policy_editor/pages/firewall_service_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>

#include "client/policy_editor/pages/firewall_end_chooser.h"
#include "client/policy_editor/pictures/policy_schema_creator.h"

namespace corvan::policy_editor {

namespace {

constexpr int kSmallPictures = 0;
constexpr std::uint16_t kDrawnAsHostToHost = 1;  // the policy type firewall pictures are drawn as

}  // namespace

EditServiceLayout::EditServiceLayout(int chooserMode, QWidget* parentWidget)
    : chooserMode_(chooserMode), parentWidget_(parentWidget) {
    auto* row = new QHBoxLayout();
    if (chooserMode_ == kChooserMode) {
        using Chooser = SelectionFirewallLayout;
        sourceChooser_ = new Chooser(parentWidget, Chooser::kSourceVariant, Chooser::kAboveButton);
        directionChooser_ = new Chooser(parentWidget, Chooser::kDirectionVariant, Chooser::kAboveButton);
        destinationChooser_ = new Chooser(parentWidget, Chooser::kDestinationVariant, Chooser::kAboveButton);
        for (Chooser* chooser : {sourceChooser_, directionChooser_, destinationChooser_}) {
            row->addLayout(chooser);
            row->setAlignment(chooser, Qt::AlignCenter);
            connect(chooser, &Chooser::closeOtherPopup, this, &EditServiceLayout::closeOpenedPopups);
        }
        connect(directionChooser_, &Chooser::setDirectionType, this,
                &EditServiceLayout::createDirectionSchema);
    } else {
        pictureLabel_ = new QLabel(parentWidget);
        pictureLabel_->setTextFormat(Qt::RichText);
        row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        row->addWidget(pictureLabel_);
        row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    }
    addLayout(row, 0, 0);
}

std::uint16_t EditServiceLayout::getSourceType() const {
    return sourceChooser_ != nullptr ? sourceChooser_->getEndType() : sourceKind_;
}

std::uint16_t EditServiceLayout::getDestinationType() const {
    return destinationChooser_ != nullptr ? destinationChooser_->getEndType() : destinationKind_;
}

std::uint16_t EditServiceLayout::getDirectionType() const {
    return directionChooser_ != nullptr ? directionChooser_->getEndType()
                                        : static_cast<std::uint16_t>(direction_);
}

QString EditServiceLayout::getSourceValue() const {
    return sourceChooser_ != nullptr ? sourceChooser_->getEndValue() : sourceValue_;
}

QString EditServiceLayout::getDestinationValue() const {
    return destinationChooser_ != nullptr ? destinationChooser_->getEndValue() : destinationValue_;
}

QString EditServiceLayout::getSourceText() const {
    return sourceChooser_ != nullptr ? sourceChooser_->getEnteredText() : sourceValue_;
}

QString EditServiceLayout::getDestinationText() const {
    return destinationChooser_ != nullptr ? destinationChooser_->getEnteredText() : destinationValue_;
}

bool EditServiceLayout::isComplete() const {
    if (chooserMode_ != kChooserMode) return false;
    return sourceChooser_->isValid() && directionChooser_->isValid() && destinationChooser_->isValid();
}

void EditServiceLayout::setEnds(const QString& serviceName, std::uint16_t sourceKind,
                                const QString& sourceValue, std::uint16_t destinationKind,
                                const QString& destinationValue, std::uint16_t directionType) {
    serviceName_ = serviceName;
    sourceKind_ = sourceKind;
    sourceValue_ = sourceValue;
    destinationKind_ = destinationKind;
    destinationValue_ = destinationValue;
    direction_ = directionType;
    if (chooserMode_ != kChooserMode) return;
    // A kind that is none leaves its chooser at the question mark.
    if (sourceKind != SelectionFirewallLayout::kNothingChosen)
        sourceChooser_->setEndPoint(sourceKind, sourceValue);
    if (destinationKind != SelectionFirewallLayout::kNothingChosen)
        destinationChooser_->setEndPoint(destinationKind, destinationValue);
    if (directionType != SelectionFirewallLayout::kNothingChosen)
        directionChooser_->setEndPoint(directionType, serviceName);
}

void EditServiceLayout::setValues(std::uint16_t sourceKind, const QString& sourceValue,
                                  std::uint16_t destinationKind, const QString& destinationValue,
                                  int direction, const QString& serviceName) {
    sourceKind_ = sourceKind;
    sourceValue_ = sourceValue;
    destinationKind_ = destinationKind;
    destinationValue_ = destinationValue;
    direction_ = direction;
    serviceName_ = serviceName;
    showService(serviceName);
}

void EditServiceLayout::showService(const QString& serviceName) {
    serviceName_ = serviceName;
    if (chooserMode_ == kChooserMode) {
        directionChooser_->setHintText(serviceName);
        return;
    }
    pictureLabel_->setText(PolicySchemaCreator(kSmallPictures)
                               .createSchema(sourceKind_, sourceValue_, destinationKind_, destinationValue_,
                                             static_cast<std::uint16_t>(direction_), serviceName_,
                                             kDrawnAsHostToHost, QString(), QString()));
}

void EditServiceLayout::closeOpenedPopups() {
    // The chooser that asks is opening its own pop-up.
    const QObject* opening = sender();
    for (SelectionFirewallLayout* chooser : {sourceChooser_, directionChooser_, destinationChooser_})
        if (chooser != nullptr && chooser != opening) chooser->closePopup();
}

void EditServiceLayout::createDirectionSchema(int /*directionType*/) {}

}  // namespace corvan::policy_editor
