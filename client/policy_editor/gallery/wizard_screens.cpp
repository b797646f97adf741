#include "client/policy_editor/gallery/wizard_screens.h"

#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/policy_editor/pages/firewall_end_chooser.h"
#include "client/policy_editor/pages/firewall_pages.h"
#include "client/policy_editor/pages/policy_compression_layout.h"
#include "client/policy_editor/pages/policy_description_layout.h"
#include "client/policy_editor/pages/policy_type_selection_layout.h"
#include "client/policy_editor/pages/security_profile_keys.h"
#include "client/policy_editor/pages/security_profile_page.h"
#include "client/policy_editor/pages/service_page.h"
#include "client/policy_editor/pages/tunnel_ends_layout.h"
#include "client/policy_editor/wizard/policy_wizard.h"
#include "crypto/crlib.h"
#include "policy/tests/memory_token_login.h"
#include "token/login_type.h"

namespace corvan::policy_editor::gallery {

namespace {

using Chooser = SelectionFirewallLayout;

enum class Run { HostToHost, SubnetToSubnet, Firewall };

void startAlgorithmLibrary() {
    crypto::CryptoHandle* probe = nullptr;
    if (crypto::crlib_create_handle(&probe, "aes") == crypto::CRLIB_OK) {
        crypto::crlib_remove_handle(probe);
        return;
    }
    crypto::crlib_init();
}

// A fixed run of key bytes, so that the pictures are the same on every run.
class PatternKeySource : public KeyRandomSource {
public:
    bool draw(std::uint8_t* buffer, std::size_t length) override {
        for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(0x5a + 31 * next_++);
        return true;
    }

private:
    std::uint8_t next_ = 0;
};

void chooseItem(QListWidget* list, const QString& text) {
    const auto found = list->findItems(text, Qt::MatchExactly);
    if (!found.isEmpty()) list->setCurrentItem(found.front());
}

void chooseEnd(Chooser* chooser, std::uint16_t kind, const QString& text) {
    chooser->getFirewallPicAddress(QString::number(kind), Chooser::pictureOf(Chooser::kSourceVariant, kind));
    if (!text.isEmpty()) chooser->addressEdit()->setText(text);
}

// Fills the wizard's current page as a user would for the run.
void fill(H2HPolicyWizard* w, Run run) {
    switch (w->currentId()) {
        case H2HPolicyWizard::kTypePage:
            if (run == Run::SubnetToSubnet) w->typeLayout()->subnetToSubnetButton()->setChecked(true);
            if (run == Run::Firewall) {
                w->typeLayout()->firewallButton()->setChecked(true);
                w->typeLayout()->setHostFirewallImage();
            }
            break;
        case H2HPolicyWizard::kEndsPage: {
            TunnelEndsLayout* ends = w->endsLayout();
            if (run == Run::HostToHost) {
                ends->getSourcePicAddress("0", TunnelEndsLayout::endPicture(0));
                ends->getDestinationPicAddress("2", TunnelEndsLayout::endPicture(2));
                ends->destinationField()->setText(QStringLiteral("192.168.1.100"));
                ends->getDirectionPicAddress("7", TunnelEndsLayout::directionPicture(7));
            } else {
                ends->sourceField()->setText(QStringLiteral("192.168.1.1"));
                ends->destinationField()->setText(QStringLiteral("10.0.0.1"));
                ends->getSourcePicAddress("3", TunnelEndsLayout::endPicture(3));
                ends->sourceTrafficField()->setText(QStringLiteral("172.16.0.0/16"));
                ends->getDestinationPicAddress("3", TunnelEndsLayout::endPicture(3));
                ends->destinationTrafficField()->setText(QStringLiteral("10.1.0.0/16"));
            }
            break;
        }
        case H2HPolicyWizard::kTunnelServicePage:
            chooseItem(w->tunnelServiceLayout()->serviceList(), QStringLiteral("HTTPS"));
            break;
        case H2HPolicyWizard::kProfilePage:
            chooseItem(w->profileLayout()->profileList(), run == Run::HostToHost
                                                              ? QStringLiteral("MD5/AES")
                                                              : QStringLiteral("VESK2-MAC/VESK2"));
            break;
        case H2HPolicyWizard::kCompressionPage:
            if (run == Run::HostToHost) w->compressionLayout()->yesButton()->setChecked(true);
            break;
        case H2HPolicyWizard::kDescriptionPage:
            w->descriptionLayout()->nameEdit()->setText(run == Run::HostToHost ? QStringLiteral("office")
                                                        : run == Run::SubnetToSubnet
                                                            ? QStringLiteral("branch")
                                                            : QStringLiteral("no-dns"));
            break;
        case H2HPolicyWizard::kIdentityPage:
            chooseEnd(w->identityLayout()->chooser(), Chooser::kHostEnd, QStringLiteral("10.0.0.5"));
            break;
        case H2HPolicyWizard::kTrafficPage:
            chooseEnd(w->trafficLayout()->chooser(), Chooser::kNetworkEnd, QStringLiteral("192.168.1.0/24"));
            break;
        case H2HPolicyWizard::kFirewallServicePage:
            chooseItem(w->firewallServiceLayout()->serviceList(), QStringLiteral("DNS"));
            break;
        case H2HPolicyWizard::kAccessPage:
            w->accessLayout()->noButton()->setChecked(true);
            w->accessLayout()->setDirectionImage();
            break;
        default:
            break;
    }
}

// A wizard of a modern-policies opening on an in-memory token, walked with
// Next to `page`, each page on the way filled in. The wizard owns the
// dialog, the token and the key source.
QWidget* wizardAt(Run run, int page) {
    ::setenv("CORVAN_CONF", CORVAN_SHIPPED_CONF, 0);
    startAlgorithmLibrary();
    auto* login = new policy::testutil::MemoryTokenLogin(token::kKindTovi3);
    auto* dialog = new DlgModernPolicy();
    dialog->showModernPolicyDialog(login, 1);
    dialog->hide();
    auto* keys = new PatternKeySource();
    auto* wizard = new H2HPolicyWizard(dialog, keys);
    QObject::connect(wizard, &QObject::destroyed, [dialog, login, keys] {
        delete dialog;
        delete login;
        delete keys;
    });
    wizard->restart();
    for (int guard = 0; guard < H2HPolicyWizard::kPageCount && wizard->currentId() != page; ++guard) {
        fill(wizard, run);
        wizard->next();
    }
    fill(wizard, run);
    return wizard;
}

}  // namespace

std::vector<ui::gallery::Entry> wizardEntries() {
    struct Step {
        Run run;
        const char* name;
        std::vector<int> pages;
    };
    const std::vector<Step> runs = {
        {Run::HostToHost, "host", {0, 1, 2, 4, 5, 6, 8}},
        {Run::SubnetToSubnet, "subnet", {0, 1, 2, 4, 5, 6, 8}},
        {Run::Firewall, "firewall", {0, 9, 10, 11, 3, 12, 7, 8}},
    };
    std::vector<ui::gallery::Entry> entries;
    for (const Step& step : runs) {
        for (std::size_t i = 0; i < step.pages.size(); ++i) {
            const int page = step.pages[i];
            const Run run = step.run;
            entries.push_back(
                {QStringLiteral("policy-wizard-%1-%2-page%3").arg(step.name).arg(i + 1).arg(page),
                 [run, page] { return wizardAt(run, page); }});
        }
    }
    return entries;
}

}  // namespace corvan::policy_editor::gallery
