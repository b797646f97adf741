// EditServiceLayout: the firewall part of the service page, below its icon
// list, on the firewall pages only.
//
// - Chooser mode 1 (the firewall editor's "Service" tab): three end choosers
//   side by side, the source end, the direction with the allow/deny decision
//   and the destination end, their pop-ups opening above them. Opening one
//   chooser's pop-up closes the other two's. The direction chooser's hint is
//   the current service's name.
// - Chooser mode 0 (the firewall wizard's service page): one small picture of
//   the policy the wizard collected, with the service's name on the arrow.
//
// The getters and isComplete read the choosers; in chooser mode 0, which has
// none, they return the values last handed in. GUI thread only.
#pragma once

#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <cstdint>

class QLabel;

namespace corvan::policy_editor {

class SelectionFirewallLayout;

class EditServiceLayout : public QGridLayout {
    Q_OBJECT
public:
    static constexpr int kPictureMode = 0;
    static constexpr int kChooserMode = 1;

    EditServiceLayout(int chooserMode, QWidget* parentWidget);

    std::uint16_t getSourceType() const;
    std::uint16_t getDestinationType() const;
    std::uint16_t getDirectionType() const;
    // Record forms (the chooser's getEndValue).
    QString getSourceValue() const;
    QString getDestinationValue() const;
    // The texts as entered (display form), for the combination check.
    QString getSourceText() const;
    QString getDestinationText() const;
    bool isComplete() const;

    // Chooser mode 1: shows a stored policy's ends and direction.
    void setEnds(const QString& serviceName, std::uint16_t sourceKind, const QString& sourceValue,
                 std::uint16_t destinationKind, const QString& destinationValue, std::uint16_t directionType);
    // Chooser mode 0: the wizard's ends and direction code, then redraws.
    void setValues(std::uint16_t sourceKind, const QString& sourceValue, std::uint16_t destinationKind,
                   const QString& destinationValue, int direction, const QString& serviceName);
    void showService(const QString& serviceName);

    int chooserMode() const { return chooserMode_; }
    QString serviceName() const { return serviceName_; }
    SelectionFirewallLayout* sourceChooser() const { return sourceChooser_; }
    SelectionFirewallLayout* directionChooser() const { return directionChooser_; }
    SelectionFirewallLayout* destinationChooser() const { return destinationChooser_; }
    QLabel* pictureLabel() const { return pictureLabel_; }

public slots:
    // Closes the pop-ups of the choosers; called by a chooser that opens its
    // own, that one is left open.
    void closeOpenedPopups();
    // The direction is read when the policy is assembled; nothing to redraw.
    void createDirectionSchema(int directionType);

signals:
    void showMessage(QString messageTitle, QString messageText, QMessageBox::Icon messageType);

private:
    int chooserMode_;
    std::uint16_t sourceKind_ = 0xFFFF;
    QString sourceValue_;
    std::uint16_t destinationKind_ = 0xFFFF;
    QString destinationValue_;
    int direction_ = -1;
    QString serviceName_;
    SelectionFirewallLayout* sourceChooser_ = nullptr;
    SelectionFirewallLayout* directionChooser_ = nullptr;
    SelectionFirewallLayout* destinationChooser_ = nullptr;
    QLabel* pictureLabel_ = nullptr;
    QPointer<QWidget> parentWidget_;
};

}  // namespace corvan::policy_editor
