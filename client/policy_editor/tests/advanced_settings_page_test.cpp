// The advanced settings page in its frame: the virtual IP modes and their
// address edit, the NAT tick, loading a record's values and the firewall
// form without the NAT group.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QRadioButton>
#include <QTest>

#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/policy_editor/pages/advanced_policy_setting_layout.h"
#include "client/policy_editor/tests/general_page_host.h"
#include "client/ui/widgets/gip_edit.h"

namespace corvan::policy_editor {
namespace {

using AdvancedPage = HostedPage<AdvancedPolicySettingLayout>;

TEST(AdvancedSettingsPage, FreshPage) {
    AdvancedPage p(1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&p.window));
    EXPECT_TRUE(p.layout->isNatAllowed());
    EXPECT_EQ(p.layout->getVirtualIpType(), 0);
    EXPECT_EQ(p.layout->getNatIp(), 0);
    EXPECT_TRUE(p.layout->disableButton()->isChecked());
    EXPECT_FALSE(p.layout->virtualIpEdit()->isVisible());
    EXPECT_LE(p.layout->virtualIpEdit()->maximumWidth(), 150);
    EXPECT_EQ(p.layout->virtualIpGroup()->title(), QStringLiteral("Virtual IP"));
    EXPECT_EQ(p.layout->natGroup()->title(), QStringLiteral("NAT Decision"));
    EXPECT_TRUE(p.layout->natGroup()->isVisible());
    EXPECT_EQ(p.layout->natTick()->text(), QStringLiteral("Accept packets from any NAT"));
    // The NAT group shows its tick alone.
    QStringList shown;
    for (QWidget* w : p.layout->natGroup()->findChildren<QWidget*>())
        if (w->isVisible()) shown.append(QString::fromLatin1(w->metaObject()->className()));
    EXPECT_EQ(shown, QStringList{QStringLiteral("QCheckBox")});
    EXPECT_EQ(p.layout->sourceChoice()->itemText(0), QStringLiteral("From Packet"));
    EXPECT_EQ(p.layout->sourceChoice()->itemText(1), QStringLiteral("Specific"));
}

TEST(AdvancedSettingsPage, StaticShowsTheAddressEditAndOthersHideIt) {
    AdvancedPage p(1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&p.window));
    ui::GIPEdit* edit = p.layout->virtualIpEdit();

    clickIndicator(p.layout->staticButton());
    EXPECT_EQ(p.layout->getVirtualIpType(), 2);
    EXPECT_TRUE(edit->isVisible());
    EXPECT_EQ(p.layout->getVirtualIpText(), QStringLiteral("0.0.0.0"));

    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("10.1.2.3"));
    EXPECT_EQ(p.layout->getVirtualIpText(), QStringLiteral("10.1.2.3"));

    const struct {
        QRadioButton* button;
        int type;
    } others[] = {{p.layout->disableButton(), 0}, {p.layout->dynamicButton(), 1}};
    for (const auto& other : others) {
        clickIndicator(other.button);
        EXPECT_EQ(p.layout->getVirtualIpType(), other.type);
        EXPECT_FALSE(edit->isVisible()) << other.type;
        EXPECT_EQ(p.layout->getVirtualIpText(), QStringLiteral("10.1.2.3")) << "hidden, the text stays";
    }

    clickIndicator(p.layout->staticButton());
    EXPECT_TRUE(edit->isVisible());
    EXPECT_EQ(p.layout->getVirtualIpText(), QStringLiteral("0.0.0.0")) << "Static starts again from 0.0.0.0";
}

TEST(AdvancedSettingsPage, LoadingARecordsValues) {
    struct Case {
        const char* what;
        std::uint8_t allowNat;
        std::uint16_t vipType;
        const char* vip;
        std::uint16_t sourceType;
        const char* source;
        std::uint16_t destinationType;
        const char* destination;
        bool natAllowed;
        int shownType;
        const char* vipText;
        const char* sourceText;
        const char* destinationText;
    };
    const Case cases[] = {
        {"static 0x0100000A", 2, 2, "16777226", 0, "0", 1, "3232235777", false, 2, "10.0.0.1", "0.0.0.0",
         "1.1.168.192"},
        {"NAT 1 ticks, dynamic", 1, 1, "0", 1, "16843009", 0, "4294967295", true, 1, "0.0.0.0", "1.1.1.1",
         "255.255.255.255"},
        {"disabled keeps no address", 0, 0, "16777226", 0, "", 0, "x", false, 0, "10.0.0.1", "0.0.0.0", "0.0.0.0"},
        {"low 32 bits of a wider number", 1, 2, "4294967306", 0, "not a number", 0, "-1", true, 2, "10.0.0.0",
         "0.0.0.0", "0.0.0.0"},
    };
    for (const Case& c : cases) {
        AdvancedPage p(1);
        // From the opposite NAT tick, so the load has to set it.
        p.layout->natTick()->setChecked(!c.natAllowed);
        p.layout->setAdvancedValues(c.allowNat, c.vipType, QString::fromLatin1(c.vip), c.sourceType,
                                    QString::fromLatin1(c.source), c.destinationType,
                                    QString::fromLatin1(c.destination));
        EXPECT_EQ(p.layout->isNatAllowed(), c.natAllowed) << c.what;
        EXPECT_EQ(p.layout->getVirtualIpType(), c.shownType) << c.what;
        EXPECT_EQ(p.layout->getVirtualIpText(), QString::fromLatin1(c.vipText)) << c.what;
        EXPECT_EQ(p.layout->virtualIpEdit()->isVisibleTo(p.page), c.shownType == 2) << c.what;
        EXPECT_EQ(p.layout->getSourceType(), c.sourceType) << c.what;
        EXPECT_EQ(p.layout->getDestinationType(), c.destinationType) << c.what;
        EXPECT_EQ(p.layout->getSourceText(), QString::fromLatin1(c.sourceText)) << c.what;
        EXPECT_EQ(p.layout->getDestinationText(), QString::fromLatin1(c.destinationText)) << c.what;
        // "Specific" only moves the focus: the rows stay hidden.
        EXPECT_FALSE(p.layout->sourceEdit()->isVisibleTo(p.page)) << c.what;
        EXPECT_FALSE(p.layout->destinationEdit()->isVisibleTo(p.page)) << c.what;
        EXPECT_FALSE(p.layout->sourceChoice()->isVisibleTo(p.page)) << c.what;
    }
}

TEST(AdvancedSettingsPage, UnknownVirtualIpTypeLeavesTheModes) {
    AdvancedPage p(1);
    for (QRadioButton* before : {p.layout->disableButton(), p.layout->dynamicButton(), p.layout->staticButton()}) {
        before->setChecked(true);
        const int type = p.layout->getVirtualIpType();
        p.layout->setAdvancedValues(1, 3, QStringLiteral("16777226"), 0, QString(), 0, QString());
        EXPECT_TRUE(before->isChecked()) << type;
        EXPECT_EQ(p.layout->getVirtualIpType(), type);
        EXPECT_EQ(p.layout->getVirtualIpText(), QStringLiteral("10.0.0.1")) << "the address is written anyway";
    }
}

TEST(AdvancedSettingsPage, FirewallPageHasNoNatGroupButKeepsTheTick) {
    AdvancedPage p(3);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&p.window));
    const QList<QGroupBox*> groups = p.page->findChildren<QGroupBox*>();
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(groups[0]->title(), QStringLiteral("Virtual IP"));
    EXPECT_FALSE(p.layout->natGroup()->isVisible());
    EXPECT_TRUE(p.layout->isNatAllowed());
    p.layout->setAdvancedValues(0, 2, QStringLiteral("16777226"), 0, QString(), 0, QString());
    EXPECT_FALSE(p.layout->isNatAllowed());
    EXPECT_EQ(p.layout->getVirtualIpText(), QStringLiteral("10.0.0.1"));
    EXPECT_TRUE(p.layout->virtualIpEdit()->isVisible());
}

}  // namespace
}  // namespace corvan::policy_editor
