// The tunnel ends page: the scenario of a tunnel policy drawn with picture
// buttons. Page 1 of the policy wizard (edit mode 0) and the "Tunnel Ends"
// tab of the tunnel policy editor (edit mode 1).
//
// Two layouts, built only by setGatewayMode, which deletes the old container
// widget with every child and builds anew:
// - host-to-host (gateway mode 0): source end, direction, destination end;
//   each end a user ("Me"), a host or a network, chosen through a pop-up.
//   Hints lead the user: "Click to start..." under the source, "Step2" →
//   "Click to continue..." under the destination once the source is chosen,
//   "Step3" → "Click to end." under the direction once the destination is,
//   hidden once a direction is chosen.
// - gateway (gateway mode 1): source traffic end, tunnel, source gateway,
//   two-way direction, destination gateway, tunnel, destination traffic end.
//   The gateways are the ends (kind 0), their fields hold addresses; the
//   traffic ends are a host or a network.
//
// Values leave the page in record form: addresses as the decimal of the
// 32-bit number with the first octet most significant, an any-user end as
// "UseRs:AnY". checkPage refuses what the token's reader would silently drop
// (a host that is no host address, a network starting with octet 0 or a
// range end ending in 255), besides the page's own rules; equal ends are
// compared in record form.
//
// At most one pop-up is open; it is a child of the container. GUI thread
// only.
#pragma once

#include <QGridLayout>
#include <QMessageBox>
#include <QPalette>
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

class TunnelEndsLayout : public QGridLayout {
    Q_OBJECT
public:
    static constexpr std::uint16_t kHostToHost = 0;
    static constexpr std::uint16_t kGatewayLayout = 1;
    static constexpr int kWizardPage = 0;
    static constexpr int kEditorTab = 1;
    static constexpr std::uint16_t kUnset = 0xFFFF;  // no end or traffic type, no direction
    static constexpr int kSourceSide = 0;
    static constexpr int kDestinationSide = 1;

    // Which pop-up is open.
    enum class Popup { None, Source, Destination, Direction, SourceTraffic, DestinationTraffic };

    TunnelEndsLayout(QWidget* parentWidget, int editMode);
    ~TunnelEndsLayout() override;

    void setEditMode(int editMode);
    void setGatewayMode(std::uint16_t gatewayMode);

    void loadPolicyEnds(std::uint16_t policyType, std::uint16_t sourceKind, const QString& sourceValue,
                        std::uint16_t destinationKind, const QString& destinationValue, std::uint16_t direction,
                        std::uint32_t tunnelId, std::uint16_t sourceGatewayKind, const QString& sourceGateway,
                        std::uint16_t destinationGatewayKind, const QString& destinationGateway);
    void setTunnelId(std::uint32_t id);
    void setTunnelEnd(const QString& picture, std::uint16_t kind, int side, const QString& value);
    void setTrafficEnd(const QString& picture, std::uint16_t kind, int side, const QString& value);

    std::uint16_t getSourceEndType() const { return sourceType_; }
    std::uint16_t getDestinationEndType() const { return destinationType_; }
    std::uint16_t getSourceTrafficType() const { return sourceTrafficType_; }
    std::uint16_t getDestinationTrafficType() const { return destinationTrafficType_; }
    std::uint16_t getDirection() const { return direction_; }
    QString getSourceEndValue() const;
    QString getDestinationEndValue() const;
    QString getSourceTrafficValue() const;
    QString getDestinationTrafficValue() const;
    int getTunnelId() const;
    bool isTunnelIdChanged() const { return tunnelIdChanged_; }

    // The checks.
    bool checkPage();
    bool checkEndsCombination();
    bool isEndValueValid(std::uint16_t kind, QLineEdit* field);
    bool isTrafficValueValid(std::uint16_t kind, QLineEdit* field);
    bool checkNetworkText(const QString& text) const;
    bool matchesPattern(const QString& text) const;
    void markEndValue(bool valid, QLineEdit* field, QLabel* marker);
    void markTrafficValue(bool valid, QLineEdit* field, QLabel* marker);

    // Each sets the shared pattern to its expression and returns the page's
    // validator of that expression.
    QRegExpValidator* ipPatternValidator();
    QRegExpValidator* namePatternValidator();
    QRegExpValidator* networkPatternValidator();

    // The record form of a host or network text (kinds 2 and 3).
    static QString addressRecordForm(std::uint16_t kind, const QString& text);
    // The picture of an end kind and of a direction; empty for other values.
    static QString endPicture(std::uint16_t kind);
    static QString directionPicture(std::uint16_t direction);

    // The widgets, for the editor, the gallery and the tests. Null before the
    // first build; the traffic widgets and tunnel pictures only in the
    // gateway layout.
    std::uint16_t gatewayMode() const { return gatewayMode_; }
    int editMode() const { return editMode_; }
    QWidget* container() const { return container_.data(); }
    QPushButton* sourceButton() const { return sourceButton_; }
    QPushButton* directionButton() const { return directionButton_; }
    QPushButton* destinationButton() const { return destinationButton_; }
    QPushButton* sourceTrafficButton() const { return sourceTrafficButton_; }
    QPushButton* destinationTrafficButton() const { return destinationTrafficButton_; }
    QLineEdit* sourceField() const { return sourceField_; }
    QLineEdit* destinationField() const { return destinationField_; }
    QLineEdit* sourceTrafficField() const { return sourceTrafficField_; }
    QLineEdit* destinationTrafficField() const { return destinationTrafficField_; }
    QLineEdit* tunnelIdField() const { return tunnelIdField_; }
    QLabel* sourceMarker() const { return sourceMarker_; }
    QLabel* destinationMarker() const { return destinationMarker_; }
    QLabel* sourceTrafficMarker() const { return sourceTrafficMarker_; }
    QLabel* destinationTrafficMarker() const { return destinationTrafficMarker_; }
    QLabel* sourceInfo() const { return sourceInfo_; }
    QLabel* destinationInfo() const { return destinationInfo_; }
    QLabel* sourceExample() const { return sourceExample_; }
    QLabel* destinationExample() const { return destinationExample_; }
    QLabel* sourceTrafficInfo() const { return sourceTrafficInfo_; }
    QLabel* sourceTrafficExample() const { return sourceTrafficExample_; }
    QLabel* destinationTrafficInfo() const { return destinationTrafficInfo_; }
    QLabel* destinationTrafficExample() const { return destinationTrafficExample_; }
    QLabel* sourceHint() const { return sourceHint_; }
    QLabel* directionHint() const { return directionHint_; }
    QLabel* destinationHint() const { return destinationHint_; }
    PopUpWindow* popup() const { return popup_.current(); }
    Popup openPopup() const { return popup_.current() == nullptr ? Popup::None : openPopup_; }
    // The picture each button shows, and each marker.
    QString pictureOf(const QPushButton* button) const;
    QString pictureOf(const QLabel* marker) const;

signals:
    void showMessage(QString messageTitle, QString messageText, QMessageBox::Icon messageType);

public slots:
    void qmlSourceInitilize();
    void qmlDestinationInitilize();
    void qmlDirectionInitilizer();
    void qmlSourceGatewayInitilize();
    void qmlDestinationGatewayInitilize();
    void getSourcePicAddress(QString ID, QString picAddress);
    void getDirectionPicAddress(QString ID, QString picAddress);
    void getDestinationPicAddress(QString ID, QString picAddress);
    void closeOpenedPopups();
    void txtSourceChangeText();
    void txtDestinationChangeText();
    void txtGatewaySourceChangeText();
    void txtGatewayDestinationChangeText();
    void changetunnelidstatus();

private:
    struct Item {
        const char* id;
        const char* picture;
        const char* toolTip;
    };
    void clearWidgetPointers();
    void buildHostToHost(QGridLayout* grid);
    void buildGateway(QGridLayout* grid);
    QPushButton* makeEndButton(int size);
    QLabel* makeMarker();
    QLabel* makeHint(const QString& text);
    void fitField(QLineEdit* field, const QString& longest);
    QLineEdit* makeField(const QString& name, int width);
    QLayout* tunnelIdColumn(QPushButton* button, QLabel* hint, int gap);
    void showDirection(const QString& picture, int width, int height);
    void setButtonPicture(QPushButton* button, const QString& picture, int width, int height);
    void openPopupAt(Popup which, int x, int y, const Item* items, int count,
                     void (TunnelEndsLayout::*answer)(QString, QString));
    void mark(bool valid, QLineEdit* field, QLabel* marker);
    QString endValue(std::uint16_t type, const QLineEdit* field) const;
    // The end rules of the page check, for one side; false when refused.
    bool checkEnd(int side);
    bool checkTraffic(int side);
    bool refuse(const QString& text);
    bool isStorableHost(const QString& text) const;
    bool isStorableNetwork(const QString& text) const;
    QRegExpValidator* validatorFor(const QString& expression, QRegExpValidator*& cached);

    QPointer<QWidget> parentWidget_;
    QPointer<QWidget> container_;
    std::uint16_t gatewayMode_ = kHostToHost;
    int editMode_;
    std::uint16_t sourceType_ = kUnset;
    std::uint16_t destinationType_ = kUnset;
    std::uint16_t sourceTrafficType_ = kUnset;
    std::uint16_t destinationTrafficType_ = kUnset;
    std::uint16_t direction_ = kUnset;
    bool tunnelIdChanged_ = false;
    int pictureWidth_ = 128;
    int pictureHeight_ = 128;
    QString imageFolder_;
    QPalette hintPalette_;
    PopupHolder popup_;
    Popup openPopup_ = Popup::None;
    QRegExp pattern_;
    QRegExpValidator* lastValidator_ = nullptr;
    QRegExpValidator* ipValidator_ = nullptr;
    QRegExpValidator* nameValidator_ = nullptr;
    QRegExpValidator* networkValidator_ = nullptr;

    QPushButton* sourceButton_ = nullptr;
    QPushButton* directionButton_ = nullptr;
    QPushButton* destinationButton_ = nullptr;
    QPushButton* sourceTrafficButton_ = nullptr;
    QPushButton* destinationTrafficButton_ = nullptr;
    QLineEdit* sourceField_ = nullptr;
    QLineEdit* destinationField_ = nullptr;
    QLineEdit* sourceTrafficField_ = nullptr;
    QLineEdit* destinationTrafficField_ = nullptr;
    QLineEdit* tunnelIdField_ = nullptr;
    QLabel* sourceMarker_ = nullptr;
    QLabel* destinationMarker_ = nullptr;
    QLabel* sourceTrafficMarker_ = nullptr;
    QLabel* destinationTrafficMarker_ = nullptr;
    QLabel* sourceInfo_ = nullptr;
    QLabel* destinationInfo_ = nullptr;
    QLabel* sourceExample_ = nullptr;
    QLabel* destinationExample_ = nullptr;
    QLabel* sourceTrafficInfo_ = nullptr;
    QLabel* sourceTrafficExample_ = nullptr;
    QLabel* destinationTrafficInfo_ = nullptr;
    QLabel* destinationTrafficExample_ = nullptr;
    QLabel* sourceHint_ = nullptr;
    QLabel* directionHint_ = nullptr;
    QLabel* destinationHint_ = nullptr;
};

}  // namespace corvan::policy_editor
