#include "client/policy_editor/gallery/editor_screens.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/policy_editor/pictures/editor_pictures.h"
#include "client/policy_editor/pictures/policy_schema_creator.h"
#include "client/policy_editor/popup/popup_window.h"

namespace corvan::policy_editor::gallery {

namespace {

struct StripEntry {
    const char* id;
    const char* picture;
    const char* toolTip;
};

// A dialog with the question-mark button and the strip opened above it, as
// the end and direction choosers show it.
QWidget* strip(const QString& title, const std::vector<StripEntry>& items) {
    auto* dialog = new QDialog(nullptr, Qt::Dialog | Qt::WindowSystemMenuHint);
    dialog->setWindowTitle(title);
    dialog->setFixedSize(520, 240);
    dialog->setStyleSheet(QStringLiteral("QDialog { background: white; }"));
    auto* button = new QPushButton(dialog);
    button->setFlat(true);
    button->setIcon(QIcon(imagePath(QStringLiteral("/question.png"))));
    button->setIconSize(QSize(128, 128));
    button->setGeometry(20, 100, 128, 128);
    auto* popup = new PopUpWindow(dialog);
    for (const StripEntry& item : items)
        popup->addItem(QString::fromLatin1(item.id), imagePath(QString::fromLatin1(item.picture)),
                       QString::fromUtf8(item.toolTip));
    popup->setGeometry(button->geometry().center().x() + 20, button->y() - 80, 30, 30);
    popup->showPopup();
    return dialog;
}

QWidget* endStrip() {
    return strip(QStringLiteral("Source"), {{"0", "/user.png", "User"},
                                            {"2", "/SinglePC.png", "Host"},
                                            {"3", "/SubNet.png", "Network"},
                                            {"4", "/AnyNetwork.png", "Any"}});
}

QWidget* firewallDirectionStrip() {
    return strip(QStringLiteral("Direction"), {{"2", "/ArrowRedLeft.png", "Inbound & Deny Firewall"},
                                               {"5", "/ArrowRedTwo.png", "Inbound and Outbound & Deny Firewall"},
                                               {"8", "/ArrowRedRight.png", "Outbound & Deny Firewall"},
                                               {"1", "/ArrowGreenLeft.png", "Inbound & Access Firewall"},
                                               {"4", "/ArrowGreentwo.png", "Inbound and Outbound & Access Firewall"},
                                               {"7", "/ArrowGreenRight.png", "Outbound & Access Firewall"}});
}

QWidget* tunnelDirectionStrip() {
    return strip(QStringLiteral("Direction"), {{"1", "/ArrowGreenLeft.png", ""},
                                               {"4", "/ArrowGreentwo.png", ""},
                                               {"7", "/ArrowGreenRight.png", ""}});
}

// A policy picture in a label, as a firewall page or a list tooltip shows it.
QWidget* schema(int large, uint16_t policyType) {
    const PolicySchemaCreator creator(large);
    QString html;
    if (policyType == PolicySchemaCreator::kSubnetTunnel)
        html = creator.createSchema(3, QStringLiteral("10.1.0.0/16"), 3, QStringLiteral("10.2.0.0/16"), 4,
                                    QStringLiteral("ANY"), policyType, QStringLiteral("192.0.2.1"),
                                    QStringLiteral("198.51.100.7"));
    else
        html = creator.createSchema(0, QStringLiteral("UseRs:AnY"), 2, QStringLiteral("10.0.0.5"), 8,
                                    QStringLiteral("HTTPS"), policyType, QString(), QString());
    auto* frame = new QWidget();
    frame->setAutoFillBackground(true);
    frame->setStyleSheet(QStringLiteral("background: #ffffdc;"));
    auto* column = new QVBoxLayout(frame);
    auto* label = new QLabel(html, frame);
    label->setTextFormat(Qt::RichText);
    column->addWidget(label);
    return frame;
}

}  // namespace

std::vector<ui::gallery::Entry> entries() {
    return {
        {QStringLiteral("editor-popup-ends"), endStrip},
        {QStringLiteral("editor-popup-firewall-directions"), firewallDirectionStrip},
        {QStringLiteral("editor-popup-tunnel-directions"), tunnelDirectionStrip},
        {QStringLiteral("editor-schema-small-three"), [] { return schema(0, 3); }},
        {QStringLiteral("editor-schema-small-five"), [] { return schema(0, 2); }},
        {QStringLiteral("editor-schema-large-three"), [] { return schema(1, 3); }},
        {QStringLiteral("editor-schema-large-five"), [] { return schema(1, 2); }},
    };
}

}  // namespace corvan::policy_editor::gallery
