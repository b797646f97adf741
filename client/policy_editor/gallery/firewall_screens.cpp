#include "client/policy_editor/gallery/firewall_screens.h"

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QRadioButton>
#include <QTimer>
#include <QWizard>
#include <functional>

#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/policy_editor/pages/firewall_end_chooser.h"
#include "client/policy_editor/pages/firewall_pages.h"
#include "client/ui/widgets/fit.h"

namespace corvan::policy_editor::gallery {

namespace {

using Chooser = SelectionFirewallLayout;

const char kIdentitySubtitle[] =
    "Here, you can define firewall policies for all users and hosts of your network, centrally.First, specify the "
    "identity whom you want to define a policy for by clicking on the following question mark.";
const char kTrafficSubtitle[] = "Second, select the traffic direction.";
const char kSourceSubtitle[] = "Third, select the traffic source/destination.";
const char kAccessSubtitle[] = "Finally, specify weather you want to permit this traffic or not.";

// A wizard showing one page, the page's layout made with the wizard as its
// parent widget (where the pop-ups open).
template <typename Page>
QWidget* inWizard(const char* subTitle, const std::function<void(Page*)>& fill) {
    auto* wizard = new QWizard();
    wizard->setWindowTitle(QStringLiteral("Policy Wizard"));
    wizard->resize(640, 560);
    auto* page = new Page(wizard);
    wizard->addPage(new PolicyPageCreator(page, page->getTitle(), QString::fromUtf8(subTitle)));
    ui::fit::growToFit(wizard, QSize(640, 560), false);
    fill(page);
    return wizard;
}

void choose(Chooser* chooser, std::uint16_t kind, const QString& text) {
    chooser->getFirewallPicAddress(QString::number(kind), Chooser::pictureOf(Chooser::kSourceVariant, kind));
    if (!text.isEmpty()) chooser->addressEdit()->setText(text);
}

// Opens the chooser's pop-up once the window is shown and laid out.
void openLater(Chooser* chooser, void (Chooser::*open)()) {
    QTimer::singleShot(0, chooser, open);
}

QWidget* identityChosen() {
    return inWizard<WhomDefineFirewallPolicy>(kIdentitySubtitle, [](WhomDefineFirewallPolicy* page) {
        choose(page->chooser(), Chooser::kHostEnd, QStringLiteral("192.168.0.230"));
    });
}

QWidget* identityPopupOpen() {
    return inWizard<WhomDefineFirewallPolicy>(kIdentitySubtitle, [](WhomDefineFirewallPolicy* page) {
        openLater(page->chooser(), &Chooser::qmlFirewallInitilize);
    });
}

QWidget* trafficChosen() {
    return inWizard<InboundOutboundFirewallSelectionLayout>(
        kTrafficSubtitle, [](InboundOutboundFirewallSelectionLayout* page) {
            page->setIdentity(Chooser::kHostEnd, QStringLiteral("192.168.0.230"));
            page->outboundBox()->setChecked(true);
        });
}

QWidget* sourceChosen() {
    return inWizard<SourceFirewallTrafficLayout>(kSourceSubtitle, [](SourceFirewallTrafficLayout* page) {
        page->setIdentity(Chooser::kHostEnd, QStringLiteral("192.168.0.230"), 3);
        choose(page->chooser(), Chooser::kNetworkEnd, QStringLiteral("10.1.0.0/16"));
    });
}

QWidget* sourceInvalid() {
    return inWizard<SourceFirewallTrafficLayout>(kSourceSubtitle, [](SourceFirewallTrafficLayout* page) {
        page->setIdentity(Chooser::kUserEnd, QStringLiteral("Me"), 0);
        choose(page->chooser(), Chooser::kHostEnd, QStringLiteral("10.0.0.255"));
    });
}

QWidget* accessChosen(bool allow) {
    return inWizard<FirewallAccessAllow>(kAccessSubtitle, [allow](FirewallAccessAllow* page) {
        if (!allow) page->noButton()->setChecked(true);
        page->setPolicyEnds(Chooser::kHostEnd, QStringLiteral("192.168.0.230"), Chooser::kNetworkEnd,
                            QStringLiteral("10.1.0.0/16"), 3, QStringLiteral("HTTPS"));
    });
}

// A direction chooser as a service row holds it, with its pop-up open.
QWidget* directionPopupOpen() {
    auto* dialog = new QDialog(nullptr, Qt::Dialog | Qt::WindowSystemMenuHint);
    dialog->setWindowTitle(QStringLiteral("Direction"));
    dialog->resize(460, 300);
    auto* chooser = new Chooser(dialog, Chooser::kDirectionVariant, Chooser::kAboveButton);
    chooser->setHintText(QStringLiteral("Direction"));
    dialog->setLayout(chooser);
    openLater(chooser, &Chooser::qmlFirewalDiectionlInitilize);
    return dialog;
}

}  // namespace

std::vector<ui::gallery::Entry> firewallEntries() {
    return {
        {QStringLiteral("firewall-identity-page-chosen"), identityChosen},
        {QStringLiteral("firewall-identity-page-popup"), identityPopupOpen},
        {QStringLiteral("firewall-traffic-page-both"), trafficChosen},
        {QStringLiteral("firewall-source-page-chosen"), sourceChosen},
        {QStringLiteral("firewall-source-page-invalid"), sourceInvalid},
        {QStringLiteral("firewall-access-page-allow"), [] { return accessChosen(true); }},
        {QStringLiteral("firewall-access-page-deny"), [] { return accessChosen(false); }},
        {QStringLiteral("firewall-direction-popup"), directionPopupOpen},
    };
}

}  // namespace corvan::policy_editor::gallery
