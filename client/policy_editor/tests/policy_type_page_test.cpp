// The policy type page in its frame: the three exclusive choices, what they
// report and the picture they show.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QRadioButton>
#include <QTest>

#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/policy_editor/pages/policy_type_selection_layout.h"
#include "client/policy_editor/tests/general_page_host.h"

namespace corvan::policy_editor {
namespace {

QImage shown(const QLabel* label) {
    return label->pixmap(Qt::ReturnByValue).toImage();
}

QImage picture(const char* path) {
    return QPixmap(QString::fromLatin1(path)).toImage();
}

TEST(PolicyTypePage, ChoicesReportTheKindAndShowItsPicture) {
    HostedPage<PolicyTypeSelectionLayout> p;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&p.window));
    PolicyTypeSelectionLayout* const layout = p.layout;
    QRadioButton* const hostToHost = layout->hostToHostButton();
    QRadioButton* const subnet = layout->subnetToSubnetButton();
    QRadioButton* const firewall = layout->firewallButton();
    EXPECT_EQ(hostToHost->text(), QStringLiteral("Tunnel Policy (Host to Host)"));
    EXPECT_EQ(subnet->text(), QStringLiteral("Tunnel Policy (Subnet to Subnet)"));
    EXPECT_EQ(firewall->text(), QStringLiteral("Firewall Policy"));
    EXPECT_EQ(layout->picture()->size(), QSize(550, 300));

    const QImage tunnelScene = picture(":/Images/HostToHost.png");
    const QImage firewallScene = picture(":/Images/HostFirewall.png");
    ASSERT_FALSE(tunnelScene.isNull());
    ASSERT_FALSE(firewallScene.isNull());
    ASSERT_NE(tunnelScene, firewallScene);

    struct Step {
        const char* what;
        QRadioButton* click;  // null: the fresh page
        bool tunnel;
        std::uint16_t topology;
        const QImage& scene;
    };
    const Step steps[] = {
        {"fresh", nullptr, true, 0, tunnelScene},
        {"subnet to subnet keeps the tunnel picture", subnet, true, 1, tunnelScene},
        {"firewall", firewall, false, 0, firewallScene},
        {"back to host to host", hostToHost, true, 0, tunnelScene},
        {"firewall again", firewall, false, 0, firewallScene},
        {"subnet to subnet from the firewall", subnet, true, 1, tunnelScene},
    };
    for (const Step& step : steps) {
        if (step.click != nullptr) clickIndicator(step.click);
        EXPECT_EQ(layout->isTunnel(), step.tunnel) << step.what;
        EXPECT_EQ(layout->isFirewall(), !step.tunnel) << step.what;
        EXPECT_EQ(layout->tunnelTopology(), step.topology) << step.what;
        EXPECT_EQ(shown(layout->picture()), step.scene) << step.what;
        const int checked = int(hostToHost->isChecked()) + int(subnet->isChecked()) + int(firewall->isChecked());
        EXPECT_EQ(checked, 1) << step.what << ": the choices exclude each other";
    }
}

}  // namespace
}  // namespace corvan::policy_editor
