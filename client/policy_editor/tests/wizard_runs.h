// The new-policy wizard walked as a user walks it (clicks, typing, Next) for
// the three kinds of policy, for the wizard tests on the in-memory and on
// the simulated token.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QTest>
#include <QWizard>

#include "client/policy_editor/pages/firewall_end_chooser.h"
#include "client/policy_editor/pages/firewall_pages.h"
#include "client/policy_editor/pages/policy_compression_layout.h"
#include "client/policy_editor/pages/policy_description_layout.h"
#include "client/policy_editor/pages/policy_type_selection_layout.h"
#include "client/policy_editor/pages/security_profile_page.h"
#include "client/policy_editor/pages/service_page.h"
#include "client/policy_editor/pages/tunnel_ends_layout.h"
#include "client/policy_editor/tests/general_page_host.h"
#include "client/policy_editor/wizard/policy_wizard.h"

namespace corvan::policy_editor::wizard_runs {

inline void next(QWizard& w) {
    QTest::mouseClick(w.button(QWizard::NextButton), Qt::LeftButton);
}
inline void back(QWizard& w) {
    QTest::mouseClick(w.button(QWizard::BackButton), Qt::LeftButton);
}
inline void finish(QWizard& w) {
    QTest::mouseClick(w.button(QWizard::FinishButton), Qt::LeftButton);
}
inline void type(QLineEdit* field, const QString& text) {
    field->setFocus();
    QTest::keyClicks(field, text);
}
inline void chooseItem(QListWidget* list, const QString& text) {
    const auto found = list->findItems(text, Qt::MatchExactly);
    ASSERT_FALSE(found.isEmpty()) << text.toStdString();
    list->setCurrentItem(found.front());
}
inline void chooseEnd(SelectionFirewallLayout* chooser, std::uint16_t kind, const QString& text) {
    chooser->getFirewallPicAddress(QString::number(kind), SelectionFirewallLayout::pictureOf(0, kind));
    if (!text.isEmpty()) type(chooser->addressEdit(), text);
}

// Pages 0 to 6 of a host-to-host tunnel: "Me" to 192.168.1.100, right,
// HTTPS, MD5/AES, compressed; stops on page 8.
inline void hostToHostUpToName(H2HPolicyWizard& w) {
    next(w);
    TunnelEndsLayout* ends = w.endsLayout();
    ends->getSourcePicAddress("0", TunnelEndsLayout::endPicture(0));
    ends->getDestinationPicAddress("2", TunnelEndsLayout::endPicture(2));
    type(ends->destinationField(), "192.168.1.100");
    ends->getDirectionPicAddress("7", TunnelEndsLayout::directionPicture(7));
    next(w);
    chooseItem(w.tunnelServiceLayout()->serviceList(), "HTTPS");
    next(w);
    chooseItem(w.profileLayout()->profileList(), "MD5/AES");
    next(w);
    clickIndicator(w.compressionLayout()->yesButton());
    next(w);
    next(w);
}

// Pages 0 to 6 of a subnet-to-subnet tunnel: gateways 192.168.1.1 and
// 10.0.0.1 between 172.16.0.0/16 and 10.1.0.0/16, HTTPS, VESK2-MAC/VESK2,
// not compressed; stops on page 8.
inline void subnetUpToName(H2HPolicyWizard& w) {
    clickIndicator(w.typeLayout()->subnetToSubnetButton());
    next(w);
    TunnelEndsLayout* ends = w.endsLayout();
    type(ends->sourceField(), "192.168.1.1");
    type(ends->destinationField(), "10.0.0.1");
    ends->getSourcePicAddress("3", TunnelEndsLayout::endPicture(3));
    type(ends->sourceTrafficField(), "172.16.0.0/16");
    ends->getDestinationPicAddress("3", TunnelEndsLayout::endPicture(3));
    type(ends->destinationTrafficField(), "10.1.0.0/16");
    next(w);
    chooseItem(w.tunnelServiceLayout()->serviceList(), "HTTPS");
    next(w);
    chooseItem(w.profileLayout()->profileList(), "VESK2-MAC/VESK2");
    next(w);
    next(w);
    next(w);
}

// Pages 0 to 7 of a firewall policy: host 10.0.0.5, inbound, from
// 192.168.1.0/24, DNS, denied; stops on page 8.
inline void firewallUpToName(H2HPolicyWizard& w) {
    clickIndicator(w.typeLayout()->firewallButton());
    next(w);
    chooseEnd(w.identityLayout()->chooser(), SelectionFirewallLayout::kHostEnd, "10.0.0.5");
    next(w);
    next(w);
    chooseEnd(w.trafficLayout()->chooser(), SelectionFirewallLayout::kNetworkEnd, "192.168.1.0/24");
    next(w);
    chooseItem(w.firewallServiceLayout()->serviceList(), "DNS");
    next(w);
    clickIndicator(w.accessLayout()->noButton());
    next(w);
    next(w);
}

inline void name(H2HPolicyWizard& w, const QString& text) {
    type(w.descriptionLayout()->nameEdit(), text);
}

}  // namespace corvan::policy_editor::wizard_runs
