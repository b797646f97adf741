#include "client/policy_editor/gallery/tunnel_screens.h"

#include <QDialog>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWizard>
#include <functional>

#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/policy_editor/pages/tunnel_ends_layout.h"

namespace corvan::policy_editor::gallery {

namespace {

using Page = TunnelEndsLayout;

// The page as the wizard's page 1, filled by `fill` once built.
QWidget* inWizard(std::uint16_t layout, const std::function<void(Page*)>& fill) {
    auto* wizard = new QWizard();
    wizard->setWindowTitle(QStringLiteral("Policy Wizard"));
    wizard->resize(760, 560);
    auto* page = new Page(wizard, Page::kWizardPage);
    wizard->addPage(new PolicyPageCreator(page, QStringLiteral("Define scenario components"), QString()));
    page->setGatewayMode(layout);
    fill(page);
    return wizard;
}

void choose(Page* page, int side, std::uint16_t kind, const QString& text) {
    if (side == Page::kSourceSide)
        page->getSourcePicAddress(QString::number(kind), Page::endPicture(kind));
    else
        page->getDestinationPicAddress(QString::number(kind), Page::endPicture(kind));
    QLineEdit* field = page->gatewayMode() == Page::kGatewayLayout
                           ? (side == 0 ? page->sourceTrafficField() : page->destinationTrafficField())
                           : (side == 0 ? page->sourceField() : page->destinationField());
    if (!text.isEmpty()) field->setText(text);
}

void filledHostToHost(Page* page) {
    choose(page, 0, 0, QString());
    choose(page, 1, 3, QStringLiteral("192.168.10.0/24"));
    page->getDirectionPicAddress(QStringLiteral("7"), Page::directionPicture(7));
}

// Opens a pop-up once the window is shown and laid out.
void openLater(Page* page, void (Page::*open)()) {
    QTimer::singleShot(0, page, open);
}

QWidget* editorForm() {
    auto* dialog = new QDialog(nullptr, Qt::Dialog | Qt::WindowSystemMenuHint);
    dialog->setWindowTitle(QStringLiteral("Tunnel Ends"));
    dialog->resize(760, 480);
    auto* page = new Page(dialog, Page::kEditorTab);
    auto* frame = new PolicyPageCreator(page, QString(), QString());
    auto* column = new QVBoxLayout(dialog);
    column->addWidget(frame);
    page->loadPolicyEnds(1, 2, QStringLiteral("10.0.0.5"), 3, QStringLiteral("10.20.0.0/16"), 4, 952, 0, QString(), 0,
                         QString());
    return dialog;
}

}  // namespace

std::vector<ui::gallery::Entry> tunnelEntries() {
    return {
        {QStringLiteral("tunnel-ends-fresh"), [] { return inWizard(Page::kHostToHost, [](Page*) {}); }},
        {QStringLiteral("tunnel-ends-filled"), [] { return inWizard(Page::kHostToHost, filledHostToHost); }},
        {QStringLiteral("tunnel-ends-red-marker"),
         [] {
             return inWizard(Page::kHostToHost, [](Page* page) {
                 choose(page, 0, 2, QStringLiteral("10.0.0.255"));
                 choose(page, 1, 3, QStringLiteral("192.168.0.1/24"));
             });
         }},
        {QStringLiteral("tunnel-ends-gateway-filled"),
         [] {
             return inWizard(Page::kGatewayLayout, [](Page* page) {
                 page->sourceField()->setText(QStringLiteral("192.0.2.1"));
                 page->destinationField()->setText(QStringLiteral("198.51.100.7"));
                 choose(page, 0, 3, QStringLiteral("10.1.0.0/16"));
                 choose(page, 1, 2, QStringLiteral("10.2.0.5"));
             });
         }},
        {QStringLiteral("tunnel-ends-editor"), editorForm},
        {QStringLiteral("tunnel-ends-popup-source"),
         [] { return inWizard(Page::kHostToHost, [](Page* p) { openLater(p, &Page::qmlSourceInitilize); }); }},
        {QStringLiteral("tunnel-ends-popup-direction"),
         [] { return inWizard(Page::kHostToHost, [](Page* p) { openLater(p, &Page::qmlDirectionInitilizer); }); }},
        {QStringLiteral("tunnel-ends-popup-destination"),
         [] { return inWizard(Page::kHostToHost, [](Page* p) { openLater(p, &Page::qmlDestinationInitilize); }); }},
        {QStringLiteral("tunnel-ends-popup-source-traffic"),
         [] { return inWizard(Page::kGatewayLayout, [](Page* p) { openLater(p, &Page::qmlSourceGatewayInitilize); }); }},
        {QStringLiteral("tunnel-ends-popup-destination-traffic"),
         [] {
             return inWizard(Page::kGatewayLayout, [](Page* p) { openLater(p, &Page::qmlDestinationGatewayInitilize); });
         }},
    };
}

}  // namespace corvan::policy_editor::gallery
