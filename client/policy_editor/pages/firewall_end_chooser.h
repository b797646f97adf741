// The firewall end chooser: the control with which the user names one end of
// a firewall policy (the identity it is for, or the other end of the
// traffic) or, in its direction variant, the traffic's direction together
// with the allow or deny decision.
//
// Flow of an end variant:
// 1. A large question-mark button; a click opens the picture pop-up below it
//    (or above it, positionType 1) with User, Host, Network and Any, and
//    tells other choosers of the same container to close theirs.
// 2. The chosen picture replaces the question mark; for User, Host and
//    Network an address edit appears under it (User: "Me", read-only) with
//    its hint, a status icon and the kind's pattern as validator.
// 3. Every text change is checked: a green frame and "OK", or a red frame on
//    yellow with the reason as status text, which the pages show in their
//    messages. The chooser itself never shows a message.
// 4. getEndValue hands the value on in record form: addresses as the decimal
//    of the 32-bit number with the first octet most significant.
//
// Sound form kept over the plain pattern checks: a host end is a usable host
// address, and a network end names no address whose first octet is 0 and no
// range end whose last octet is 255, since the token's reader drops a record
// with such an end without a word.
//
// GUI thread only. The widgets are children of the parent widget given at
// construction (or of whatever widget the layout is installed in); the
// pop-up is a child of the parent widget and lives only while open.
#pragma once

#include <QGridLayout>
#include <QPointer>
#include <QRegExp>
#include <QString>
#include <cstdint>

#include "client/policy_editor/popup/popup_holder.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRegExpValidator;

namespace corvan::policy_editor {

class SelectionFirewallLayout : public QGridLayout {
    Q_OBJECT
public:
    // The variant given at construction.
    static constexpr int kSourceVariant = 0;       // the identity (source) end
    static constexpr int kDestinationVariant = 1;  // the traffic's other end; behaves as 0
    static constexpr int kDirectionVariant = 2;    // direction and decision

    // Where the pop-up opens.
    static constexpr std::uint16_t kBelowButton = 0;  // the wizard pages
    static constexpr std::uint16_t kAboveButton = 1;  // the service row

    // End kinds of a policy record.
    static constexpr std::uint16_t kUserEnd = 0;
    static constexpr std::uint16_t kGroupEnd = 1;
    static constexpr std::uint16_t kHostEnd = 2;
    static constexpr std::uint16_t kNetworkEnd = 3;
    static constexpr std::uint16_t kAnyEnd = 4;
    static constexpr std::uint16_t kNothingChosen = 0xFFFF;

    // The stored value of an any-user end, and the text shown for it.
    static const QString& anyUserValue();    // "UseRs:AnY"
    static const QString& anyUserDisplay();  // "Any User"

    // The status texts.
    static const QString& unknownStatus();         // "Unknown"
    static const QString& okStatus();              // "OK"
    static const QString& emptyValueStatus();      // "Please fill the required value."
    static const QString& invalidHostStatus();     // "The specified IP address is invalid."
    static const QString& invalidNetworkStatus();  // "The specified network address is invalid."

    // The edit's style sheets.
    static const QString& validStyle();    // "border: 2px solid green"
    static const QString& invalidStyle();  // "border: 2px solid red; background: rgb(255,255,192)"

    // The patterns, matched case-insensitively.
    static QString namePattern();           // up to 50 characters, no apostrophe
    static QString singleAddressPattern();  // a dotted address
    static QString rangeOrSubnetPattern();  // start-end or address/prefix

    SelectionFirewallLayout(QWidget* parentWidget, int variant, std::uint16_t positionType);
    ~SelectionFirewallLayout() override;

    // The chosen end kind (or direction id); kNothingChosen when none is.
    std::uint16_t getEndType() const { return endKind_; }
    QString getEnteredText() const;
    // The value in record form (see recordForm).
    QString getEndValue() const;
    bool isValid() const { return valid_ || variant_ == kDirectionVariant; }
    QString getStatusText() const { return statusText_; }

    // The record form of an end text: "" for the any-network end; the
    // decimal address number for a host; two numbers joined by "-" for a
    // range, the number, "/" and the prefix text as typed for a subnet; a
    // network text with neither unchanged; a name unchanged.
    static QString recordForm(std::uint16_t kind, const QString& text);
    // Whether a text passes the check of a host (kHostEnd) or network
    // (kNetworkEnd) end; the pattern is part of the check.
    static bool isAcceptedAddress(std::uint16_t kind, const QString& text);

    // Shows a stored end (its display text) without a pop-up, as if chosen.
    void setEndPoint(std::uint16_t kind, const QString& displayValue);
    void setHintText(const QString& text);
    void closePopup();

    // The widgets and what they show, for the pages and the tests.
    QPushButton* pictureButton() const { return pictureButton_; }
    QLabel* hintLabel() const { return hintLabel_; }
    QLabel* infoIcon() const { return infoIcon_; }      // null in the direction variant
    QLabel* statusIcon() const { return statusIcon_; }  // null in the direction variant
    QLineEdit* addressEdit() const { return addressEdit_; }  // null in the direction variant
    PopUpWindow* popup() const { return popup_.current(); }
    QString buttonPicture() const { return buttonPicture_; }
    QString statusPicture() const { return statusPicture_; }
    const QRegExp& pattern() const { return pattern_; }
    QRegExpValidator* validator() const { return validator_; }
    int variant() const { return variant_; }
    std::uint16_t positionType() const { return positionType_; }

    // The picture of an end kind, or in the direction variant of a direction
    // id; empty for a number without one.
    static QString pictureOf(int variant, std::uint16_t kindOrDirection);

public slots:
    void qmlFirewallInitilize();
    void qmlFirewalDiectionlInitilize();
    void setPopupLocation(int selectionType);
    void getFirewallPicAddress(QString ID, QString picAddress);
    void getFirewallDirectionPicAddress(QString ID, QString picAddress);
    void validateEnteredValues(QString text);
    void validInvalidStyle(bool style);

signals:
    void closeOtherPopup();
    // Emitted with the id whenever a direction is chosen.
    void setDirectionType(int directionType);

private:
    void buildEndVariant();
    void buildDirectionVariant();
    void showButtonPicture(const QString& path);
    void applyEndKind(const QString& picture);
    void setPattern(const QString& pattern);

    QString imageFolder_;
    QString statusText_;
    std::uint16_t endKind_ = kNothingChosen;
    QPointer<QWidget> parentWidget_;
    PopupHolder popup_;
    std::uint16_t positionType_;
    QPushButton* pictureButton_ = nullptr;
    QLabel* hintLabel_ = nullptr;
    QLabel* infoIcon_ = nullptr;
    QLabel* statusIcon_ = nullptr;
    QLineEdit* addressEdit_ = nullptr;
    QRegExp pattern_;
    QRegExpValidator* validator_ = nullptr;
    bool valid_ = false;
    int variant_;
    QString buttonPicture_;
    QString statusPicture_;
};

}  // namespace corvan::policy_editor
