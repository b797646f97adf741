// The four pages of the policy wizard that only a firewall policy walks
// through, in the wizard's order:
//  9 WhomDefineFirewallPolicy: the identity the policy is for (the record's
//    source end), one end chooser.
// 10 InboundOutboundFirewallSelectionLayout: inbound, outbound or both; the
//    direction code 0, 6 or 3 (3 x direction).
// 11 SourceFirewallTrafficLayout: the other end of the traffic (the record's
//    destination end), one end chooser, checked against page 9's end.
// 12 FirewallAccessAllow: allow or deny; adds the action (1 access, 2 deny)
//    to the direction, giving the record's DirectionType (1, 2, 4, 5, 7, 8).
//
// Each page is a grid layout inside a page frame, which shows its title and
// turns its showMessage signal into a message box. The wizard runs checkPage
// on Next and then hands what later pages draw to them (setIdentity,
// setPolicyEnds); the assembler reads the ends from pages 9 and 11 and the
// DirectionType from page 12. GUI thread only.
//
// Two ends count as equal when their record forms are equal, so
// "10.0.0.01" on one page and "10.0.0.1" on the other are the same host.
#pragma once

#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <cstdint>

class QCheckBox;
class QLabel;
class QRadioButton;

namespace corvan::policy_editor {

class SelectionFirewallLayout;

// The messages of the firewall pages.
struct FirewallPageTexts {
    static const QString& errorTitle();            // "Error"
    static const QString& noIdentity();            // page 9, nothing chosen
    static const QString& noTrafficType();         // page 10, neither box ticked
    static const QString& noTrafficEnd();          // page 11, nothing chosen
    static const QString& unsupportedCombination();  // page 11, pair not allowed or equal ends
};

// Page 9.
class WhomDefineFirewallPolicy : public QGridLayout {
    Q_OBJECT
public:
    explicit WhomDefineFirewallPolicy(QWidget* parentWidget);

    std::uint16_t getEndType() const;
    // recordForm: the record's form; otherwise the text as entered.
    QString getEndValue(bool recordForm) const;
    bool checkPage();
    QString getTitle() const { return title_; }

    SelectionFirewallLayout* chooser() const { return chooser_; }

public slots:
    void closeOpenedPopups();

signals:
    void showMessage(QString messageTitle, QString messageText, QMessageBox::Icon messageType);

private:
    QPointer<QWidget> parentWidget_;
    SelectionFirewallLayout* chooser_;
    QString title_;
};

// Page 10.
class InboundOutboundFirewallSelectionLayout : public QGridLayout {
    Q_OBJECT
public:
    // Direction codes.
    static constexpr int kInbound = 0;
    static constexpr int kBoth = 3;
    static constexpr int kOutbound = 6;
    static constexpr int kNoDirection = -1;

    explicit InboundOutboundFirewallSelectionLayout(QWidget* parentWidget = nullptr);

    bool checkPage();
    // Draws the identity picture (the first end alone, large).
    void setIdentity(std::uint16_t kind, const QString& value);
    int getDirection() const { return direction_; }
    QString getTitle() const { return title_; }

    QCheckBox* inboundBox() const { return inboundBox_; }
    QCheckBox* outboundBox() const { return outboundBox_; }
    QLabel* identityLabel() const { return identityLabel_; }
    QLabel* arrowLabel() const { return arrowLabel_; }
    // The arrow label's picture; empty when it is cleared.
    QString arrowPicture() const { return arrowPicture_; }
    bool isDirectionSelected() const { return directionSelected_; }

public slots:
    void setDirectionImage(int state);

signals:
    void showMessage(QString messageTitle, QString messageText, QMessageBox::Icon messageType);

private:
    void showArrow(const QString& fileName);

    QCheckBox* inboundBox_;
    QCheckBox* outboundBox_;
    QLabel* identityLabel_;
    QLabel* arrowLabel_;
    QString arrowPicture_;
    bool directionSelected_ = true;
    int direction_ = kInbound;
    QString title_;
};

// Page 11.
class SourceFirewallTrafficLayout : public QGridLayout {
    Q_OBJECT
public:
    explicit SourceFirewallTrafficLayout(QWidget* parentWidget);

    std::uint16_t getEndType() const;
    QString getEndValue(bool recordForm) const;
    // Page 9's end (kind and text as entered) and page 10's direction code;
    // redraws the picture.
    void setIdentity(std::uint16_t identityKind, const QString& identityValue, int directionCode);
    bool checkPage();
    // Whether the pair (identity kind, chosen kind) is allowed and the two
    // ends differ (unless one is the any-network end).
    bool isSupportedCombination() const;
    QString getTitle() const { return title_; }

    SelectionFirewallLayout* chooser() const { return chooser_; }
    QLabel* schemaLabel() const { return schemaLabel_; }

public slots:
    void closeOpenedPopups();

signals:
    void showMessage(QString messageTitle, QString messageText, QMessageBox::Icon messageType);

private:
    SelectionFirewallLayout* chooser_;
    std::uint16_t identityKind_ = 0xFFFF;
    QString identityValue_;
    QPointer<QWidget> parentWidget_;
    QLabel* schemaLabel_;
    QString title_;
};

// Page 12.
class FirewallAccessAllow : public QGridLayout {
    Q_OBJECT
public:
    explicit FirewallAccessAllow(QWidget* parentWidget = nullptr);

    // Stores the ends, the direction code and the service text, then
    // computes the DirectionType and redraws.
    void setPolicyEnds(std::uint16_t identityKind, const QString& identityValue, std::uint16_t trafficKind,
                       const QString& trafficValue, int directionCode, const QString& serviceText);
    int getDirectionType() const { return directionType_; }
    QString getTitle() const { return title_; }

    QRadioButton* yesButton() const { return yesButton_; }
    QRadioButton* noButton() const { return noButton_; }
    QLabel* schemaLabel() const { return schemaLabel_; }

public slots:
    void setDirectionImage();

private:
    void drawSchema();

    QRadioButton* yesButton_;
    QRadioButton* noButton_;
    QLabel* schemaLabel_;
    std::uint16_t identityKind_ = 0xFFFF;
    QString identityValue_;
    std::uint16_t trafficKind_ = 0xFFFF;
    QString trafficValue_;
    int directionType_ = -1;
    QString serviceText_;
    QPointer<QWidget> parentWidget_;
    QString title_;
};

}  // namespace corvan::policy_editor
