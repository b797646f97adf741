#include "client/policy_editor/gallery/modern_screens.h"

#include <QFrame>
#include <QLabel>
#include <QToolTip>
#include <QTreeWidget>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/policy_editor/modern/modern_policies_tab.h"
#include "policy/policy_public_struct.h"
#include "policy/tests/memory_token_login.h"

namespace corvan::policy_editor::gallery {

namespace {

using policy::PolicyPublicStruct;

PolicyPublicStruct sample(std::uint32_t id, std::uint16_t list, std::uint16_t applyTime, const char* name,
                          std::uint16_t type, std::uint16_t protocol, const char* port, std::uint8_t enabled) {
    PolicyPublicStruct r;
    r.ID = id;
    r.UserServerType = list;
    r.PolicyType = type;
    r.ApplyTime = applyTime;
    r.Enablity = enabled;
    r.PolicyOrder = static_cast<std::uint16_t>(id);
    policy::setText(r.Name, name);
    r.sourceTunnelType = policy::kEndUser;
    policy::setText(r.sourceTunnelValue, "Me");
    r.DestinationTunnelType = id % 2 == 0 ? policy::kEndSubnet : policy::kEndHost;
    policy::setText(r.DestinationTunnelValue, id % 2 == 0 ? "167772160/16" : "3232235876");
    r.DirectionType = type == policy::kPolicyFirewall ? 7 : 4;
    r.ProtocolType = protocol;
    policy::setText(r.DestinationPrt, port);
    r.TunnelID = type == policy::kPolicyFirewall ? 0 : 950 + 2 * id;
    return r;
}

// Server-sent rows (disabled), the user's rows (one of them switched off)
// and system rows from ModernPolicy.ini.
std::vector<PolicyPublicStruct> sampleRecords() {
    return {
        sample(1, 0, 3, "HQ mail", policy::kPolicyHostToHost, 6, "443", 1),
        sample(2, 0, 3, "HQ LAN", policy::kPolicySubnetToSubnet, 0, "0", 1),
        sample(3, 1, 2, "My RDP", policy::kPolicyHostToHost, 6, "3389", 1),
        sample(4, 1, 2, "No SSH", policy::kPolicyFirewall, 6, "22", 0),
        sample(5, 1, 1, "DNS", policy::kPolicyFirewall, 17, "53", 1),
        sample(6, 0, 0, "Base ping", policy::kPolicyFirewall, 1, "0", 1),
        sample(7, 0, 0, "Syslog", policy::kPolicyFirewall, 17, "514", 1),
    };
}

// The dialog opened on an in-memory token, its list filled with `records`.
DlgModernPolicy* dialog(int kind, const std::vector<PolicyPublicStruct>& records) {
    // The envelope password comes from the configuration the project ships
    // unless one is named already.
    ::setenv("CORVAN_CONF", CORVAN_SHIPPED_CONF, 0);
    auto* login = new policy::testutil::MemoryTokenLogin(kind);
    auto* dlg = new DlgModernPolicy();
    QObject::connect(dlg, &QObject::destroyed, [login] { delete login; });
    dlg->showModernPolicyDialog(login, 1);
    auto* list = dlg->policyList();
    std::vector<PolicyPublicStruct> all = list->loadAllPolicies();
    all.insert(all.end(), records.begin(), records.end());
    std::stable_sort(all.begin(), all.end(),
                     [](const PolicyPublicStruct& a, const PolicyPublicStruct& b) { return a.ApplyTime > b.ApplyTime; });
    dlg->usedTunnelIds().clear();
    list->fillTree(all);
    list->tree()->expandAll();
    return dlg;
}

// The tooltip of a user row, drawn as the tooltip window shows it over the
// list (a tooltip is a window of its own, which a grab would miss).
QWidget* withToolTip() {
    DlgModernPolicy* dlg = dialog(token::kKindTovi3, sampleRecords());
    QTreeWidget* tree = dlg->policyList()->tree();
    const QTreeWidgetItem* row = tree->topLevelItem(1)->child(0);
    auto* tip = new QLabel(row->toolTip(kColumnName), dlg);
    tip->setTextFormat(Qt::RichText);
    tip->setPalette(QToolTip::palette());
    tip->setAutoFillBackground(true);
    tip->setFrameShape(QFrame::Box);
    tip->setMargin(2);
    tip->adjustSize();
    const QRect at = tree->visualItemRect(row);
    tip->move(tree->viewport()->mapTo(dlg, at.bottomLeft() + QPoint(60, 4)));
    tip->show();
    return dlg;
}

}  // namespace

std::vector<ui::gallery::Entry> modernEntries() {
    return {
        {QStringLiteral("modern-policies-token"), [] { return dialog(token::kKindTovi3, sampleRecords()); }},
        {QStringLiteral("modern-policies-system"),
         [] {
             DlgModernPolicy* dlg = dialog(token::kKindTovi3, sampleRecords());
             dlg->policyList()->tree()->scrollToBottom();
             return dlg;
         }},
        {QStringLiteral("modern-policies-empty"), [] { return dialog(token::kKindTovi3, {}); }},
        {QStringLiteral("modern-policies-usf"), [] { return dialog(token::kKindUSF, sampleRecords()); }},
        {QStringLiteral("modern-policies-tooltip"), withToolTip},
    };
}

}  // namespace corvan::policy_editor::gallery
