

#include "client/policy_editor/gallery/editor_screens.h"
#include "client/policy_editor/gallery/firewall_screens.h"
#include "client/policy_editor/gallery/tunnel_screens.h"
#include "client/policy_editor/gallery/security_screens.h"
#include "client/policy_editor/gallery/modern_screens.h"
#include "client/policy_editor/gallery/policy_editors_screens.h"
#include "client/policy_editor/gallery/general_pages_screens.h"
#include "client/policy_editor/gallery/service_screens.h"
#include "client/policy_editor/gallery/wizard_screens.h"
#include "client/settings/diagnostics/gallery/diagnostics_screens.h"
#include "client/settings/gallery/network_screens.h"
#include "client/settings/gallery/options_screens.h"
#include "client/settings/gallery/settings_screens.h"
#include "client/ui/gallery/gallery.h"
#include "client/ui/gallery/list_tools_screens.h"
#include "client/ui/gallery/login_screens.h"
#include "client/ui/gallery/pin_screens.h"
#include "client/ui/gallery/window_screens.h"
#include "client/ui/widgets/about_dialog.h"
#include "client/ui/widgets/gip_edit.h"
#include "client/ui/widgets/line_edit_eye.h"
#include "client/ui/widgets/progress_indicator.h"
#include "client/ui/widgets/waiting_form.h"
#include <QCoreApplication>
#include <QDirIterator>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QTimerEvent>
#include <QVBoxLayout>

namespace corvan::ui::gallery {

namespace {

QWidget* aboutBox() {
    return new GDlgAbout(nullptr, QStringLiteral(":/Images/CorvanLogo.png"),
                         QStringLiteral(":/Images/Corvan_about.png"), QStringLiteral("Client Version "));
}

QWidget* waitingForm(int ticks) {
    auto* form = new GDlgWaitingForm();
    // Shown without its modal loop: the indicator stands still at the angle
    // after `ticks` turns.
    form->indicator()->setDisplayedWhenStopped(true);
    form->indicator()->startAnimation();
    for (int i = 0; i < ticks; ++i) {
        QTimerEvent tick(form->indicator()->timerId());
        QCoreApplication::sendEvent(form->indicator(), &tick);
    }
    form->indicator()->stopAnimation();
    form->setEnabled(true);
    return form;
}

QWidget* pinField(bool shown) {
    auto* frame = new QWidget();
    frame->setWindowTitle(QStringLiteral("PIN"));
    auto* row = new QHBoxLayout(frame);
    row->addWidget(new QLabel(QStringLiteral("PIN:"), frame));
    auto* field = new LineEditEye(frame);
    field->setText(QStringLiteral("12345678"));
    if (shown) field->changeTypeNormal();
    field->setMinimumWidth(180);
    row->addWidget(field);
    return frame;
}

QWidget* addressField(const QString& text) {
    auto* frame = new QWidget();
    auto* row = new QHBoxLayout(frame);
    row->addWidget(new QLabel(QStringLiteral("Address:"), frame));
    auto* field = new GIPEdit(frame);
    field->setText(text);
    field->setMinimumWidth(160);
    row->addWidget(field);
    return frame;
}

// Every compiled-in picture at its own size, on a light and a dark ground.
QWidget* pictureSheet(const QString& background) {
    auto* sheet = new QWidget();
    sheet->setAutoFillBackground(true);
    sheet->setStyleSheet(QStringLiteral("background:%1;").arg(background));
    auto* grid = new QGridLayout(sheet);
    QStringList paths;
    for (QDirIterator it(QStringLiteral(":/"), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        if (path.startsWith(QLatin1String(":/images/")) || path.startsWith(QLatin1String(":/Images/")) ||
            path.startsWith(QLatin1String(":/frames/")))
            paths.append(path);
    }
    paths.sort();
    const int columns = 12;
    for (int i = 0; i < paths.size(); ++i) {
        auto* picture = new QLabel(sheet);
        // By content: the one ".gif" name holds PNG data (Qt writes no GIF).
        QImageReader reader(paths[i]);
        reader.setDecideFormatFromContent(true);
        picture->setPixmap(
            QPixmap::fromImage(reader.read()).scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        picture->setToolTip(paths[i]);
        grid->addWidget(picture, i / columns, i % columns, Qt::AlignCenter);
    }
    return sheet;
}

}  // namespace

std::vector<Entry> entries() {
    std::vector<Entry> all = {
        {QStringLiteral("about-box"), aboutBox},
        {QStringLiteral("waiting-form-start"), [] { return waitingForm(0); }},
        {QStringLiteral("waiting-form-turned"), [] { return waitingForm(3); }},
        {QStringLiteral("pin-field-hidden"), [] { return pinField(false); }},
        {QStringLiteral("pin-field-shown"), [] { return pinField(true); }},
        {QStringLiteral("address-field"), [] { return addressField(QStringLiteral("192.168.10.1")); }},
        {QStringLiteral("pictures-light"), [] { return pictureSheet(QStringLiteral("#ffffff")); }},
        {QStringLiteral("pictures-dark"), [] { return pictureSheet(QStringLiteral("#30343a")); }},
    };
    for (Entry& entry : listToolEntries()) all.push_back(std::move(entry));
    for (Entry& entry : policy_editor::gallery::entries()) all.push_back(std::move(entry));
    for (Entry& entry : policy_editor::gallery::listActionEntries()) all.push_back(std::move(entry));
    for (Entry& entry : policy_editor::gallery::policyEditorEntries()) all.push_back(std::move(entry));
    for (Entry& entry : policy_editor::gallery::firewallEntries()) all.push_back(std::move(entry));
    for (Entry& entry : policy_editor::gallery::tunnelEntries()) all.push_back(std::move(entry));
    for (Entry& entry : policy_editor::gallery::securityEntries()) all.push_back(std::move(entry));
    for (Entry& entry : policy_editor::gallery::modernEntries()) all.push_back(std::move(entry));
    for (Entry& entry : policy_editor::gallery::generalPageEntries()) all.push_back(std::move(entry));
    for (Entry& entry : policy_editor::gallery::serviceEntries()) all.push_back(std::move(entry));
    for (Entry& entry : policy_editor::gallery::wizardEntries()) all.push_back(std::move(entry));
    for (Entry& entry : windowEntries()) all.push_back(std::move(entry));
    for (Entry& entry : client::settings::gallery::entries()) all.push_back(std::move(entry));
    for (Entry& entry : client::settings::gallery::networkEntries()) all.push_back(std::move(entry));
    for (Entry& entry : pinEntries()) all.push_back(std::move(entry));
    for (Entry& entry : loginEntries()) all.push_back(std::move(entry));
    for (Entry& entry : diagnosticsEntries()) all.push_back(std::move(entry));
    for (Entry& entry : client::settings::gallery::optionsEntries()) all.push_back(std::move(entry));
    return all;
}

}  // namespace corvan::ui::gallery
