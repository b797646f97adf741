// The firewall wizard pages in their page frames, driven as the wizard
// drives them: a check on Next, then what later pages draw handed on. The
// messages go through the frames to the scripted notifier.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <memory>

#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/policy_editor/pages/firewall_end_chooser.h"
#include "client/policy_editor/pages/firewall_pages.h"
#include "client/policy_editor/pictures/policy_schema_creator.h"
#include "client/ui/testbench/testbench.h"
#include "policy/token_policy_db.h"

namespace corvan::policy_editor {
namespace {

using Chooser = SelectionFirewallLayout;
using ui::testbench::ScriptedNotifier;

constexpr std::uint16_t kNone = 0xFFFF;

// The four pages in frames inside one window, as the wizard holds them; one
// frame is shown at a time.
struct Wizard {
    Wizard() {
        window.resize(700, 560);
        whom = new WhomDefineFirewallPolicy(&window);
        traffic = new InboundOutboundFirewallSelectionLayout(&window);
        other = new SourceFirewallTrafficLayout(&window);
        access = new FirewallAccessAllow(&window);
        frames[0] = new PolicyPageCreator(whom, whom->getTitle(), QString());
        frames[1] = new PolicyPageCreator(traffic, traffic->getTitle(), QString());
        frames[2] = new PolicyPageCreator(other, other->getTitle(), QString());
        frames[3] = new PolicyPageCreator(access, access->getTitle(), QString());
        for (PolicyPageCreator* frame : frames) {
            frame->setParent(&window);
            frame->setGeometry(0, 0, 700, 560);
            frame->hide();
        }
        QObject::connect(frames[0], &PolicyPageCreator::closeOpenPopupsSig, whom,
                         &WhomDefineFirewallPolicy::closeOpenedPopups);
        QObject::connect(frames[2], &PolicyPageCreator::closeOpenPopupsSig, other,
                         &SourceFirewallTrafficLayout::closeOpenedPopups);
        show(0);
        window.show();
        exposed = QTest::qWaitForWindowExposed(&window);
    }

    ~Wizard() {
        whom->closeOpenedPopups();
        other->closeOpenedPopups();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void show(int index) {
        for (int i = 0; i < 4; ++i) frames[i]->setVisible(i == index);
    }

    static void choose(Chooser* chooser, std::uint16_t kind, const QString& text) {
        if (kind == kNone) return;
        if (kind == Chooser::kGroupEnd) {  // only a stored end is a group
            chooser->setEndPoint(kind, text);
            return;
        }
        chooser->getFirewallPicAddress(QString::number(kind), Chooser::pictureOf(0, kind));
        if (kind == Chooser::kHostEnd || kind == Chooser::kNetworkEnd) {
            chooser->addressEdit()->setFocus();
            QTest::keyClicks(chooser->addressEdit(), text);
        }
    }

    // Next on page 9, 10 and 11, handing on as the wizard does.
    bool next9() {
        if (!whom->checkPage()) return false;
        traffic->setIdentity(whom->getEndType(), whom->getEndValue(false));
        show(1);
        return true;
    }
    bool next10() {
        if (!traffic->checkPage()) return false;
        other->setIdentity(whom->getEndType(), whom->getEndValue(false), traffic->getDirection());
        show(2);
        return true;
    }
    bool next11(const QString& service) {
        if (!other->checkPage()) return false;
        access->setPolicyEnds(whom->getEndType(), whom->getEndValue(false), other->getEndType(),
                              other->getEndValue(false), traffic->getDirection(), service);
        show(3);
        return true;
    }

    QWidget window;
    bool exposed = false;
    WhomDefineFirewallPolicy* whom;
    InboundOutboundFirewallSelectionLayout* traffic;
    SourceFirewallTrafficLayout* other;
    FirewallAccessAllow* access;
    PolicyPageCreator* frames[4];
};

QString schema(std::uint16_t k1, const QString& v1, std::uint16_t k2, const QString& v2, std::uint16_t arrow,
               const QString& service) {
    return PolicySchemaCreator(1).createSchema(k1, v1, k2, v2, arrow, service, 1, QString(), QString());
}

// A click on the box or circle of a check box or radio button (the button
// spans the page, but only its box and text take clicks).
void tick(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
}

void expectOneError(const ScriptedNotifier& notes, const QString& text) {
    ASSERT_EQ(notes.messages().size(), 1);
    const ui::Message& m = notes.messages()[0].message;
    EXPECT_EQ(m.title, QStringLiteral("Error"));
    EXPECT_EQ(m.kind, ui::MessageKind::Critical);
    EXPECT_EQ(m.text, text);
}

TEST(FirewallPages, TitlesAndInitialStates) {
    Wizard w;
    EXPECT_EQ(w.whom->getTitle(), QStringLiteral("Whom you want to define a policy for?"));
    EXPECT_EQ(w.traffic->getTitle(), QStringLiteral("Which type of traffic you want to define a policy for?"));
    EXPECT_EQ(w.other->getTitle(), QStringLiteral("Where is traffic source/destination?"));
    EXPECT_EQ(w.access->getTitle(), QStringLiteral("Should this access be allowed?"));
    EXPECT_EQ(w.frames[0]->title(), w.whom->getTitle());

    EXPECT_EQ(w.whom->getEndType(), kNone);
    EXPECT_EQ(w.whom->chooser()->variant(), 0);
    EXPECT_EQ(w.whom->chooser()->positionType(), 0);
    EXPECT_EQ(w.other->chooser()->variant(), 0);
    EXPECT_EQ(w.other->chooser()->positionType(), 0);

    EXPECT_EQ(w.traffic->inboundBox()->text(), QStringLiteral("Inbound"));
    EXPECT_EQ(w.traffic->outboundBox()->text(), QStringLiteral("Outbound"));
    EXPECT_TRUE(w.traffic->inboundBox()->isChecked());
    EXPECT_FALSE(w.traffic->outboundBox()->isChecked());
    EXPECT_EQ(w.traffic->getDirection(), 0);
    EXPECT_TRUE(w.traffic->isDirectionSelected());
    EXPECT_EQ(w.traffic->arrowPicture(), QStringLiteral(":/Images/ArrowBlackLeft.png"));
    EXPECT_EQ(w.traffic->arrowLabel()->size(), QSize(128, 64));
    EXPECT_TRUE(w.traffic->arrowLabel()->hasScaledContents());
    EXPECT_EQ(w.traffic->identityLabel()->textFormat(), Qt::RichText);

    EXPECT_EQ(w.access->yesButton()->text(), QStringLiteral("Yes"));
    EXPECT_EQ(w.access->noButton()->text(), QStringLiteral("No"));
    EXPECT_TRUE(w.access->yesButton()->isChecked());
    EXPECT_FALSE(w.access->noButton()->isChecked());
    EXPECT_EQ(w.access->getDirectionType(), -1);
}

TEST(FirewallPages, IdentityPageChecks) {
    struct Case {
        const char* what;
        std::uint16_t kind;
        const char* text;
        const char* message;  // null: passes
    };
    const Case cases[] = {
        {"nothing chosen", kNone, "", "Please specify the identity whom you want to define a policy for."},
        {"host, nothing typed", Chooser::kHostEnd, "", "Please fill the required value."},
        {"host ending in 255", Chooser::kHostEnd, "10.0.0.255", "The specified IP address is invalid."},
        {"subnet with host bits", Chooser::kNetworkEnd, "192.168.0.1/24", "The specified network address is invalid."},
        {"user", Chooser::kUserEnd, "", nullptr},
        {"host", Chooser::kHostEnd, "10.1.1.1", nullptr},
        {"any", Chooser::kAnyEnd, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wizard w;
        ScriptedNotifier notes;
        Wizard::choose(w.whom->chooser(), c.kind, QString::fromLatin1(c.text));
        EXPECT_EQ(w.next9(), c.message == nullptr);
        if (c.message != nullptr) {
            expectOneError(notes, QString::fromLatin1(c.message));
        } else {
            EXPECT_TRUE(notes.messages().isEmpty());
        }
    }
}

TEST(FirewallPages, TrafficEndChecks) {
    const QString unsupported =
        QStringLiteral("Currently, the selected combination of firewall and direction is not supported.");
    struct Case {
        const char* what;
        std::uint16_t identityKind;
        const char* identity;
        std::uint16_t trafficKind;
        const char* traffic;
        QString message;  // empty: accepted
    };
    const Case cases[] = {
        {"user and user", 0, "", 0, "", unsupported},
        {"the same host", 2, "10.1.1.1", 2, "10.1.1.1", unsupported},
        {"another host", 2, "10.1.1.1", 2, "10.1.1.2", QString()},
        {"the same host with leading zeros", 2, "10.1.1.1", 2, "010.001.001.001", unsupported},
        {"the same subnet", 3, "10.0.0.0/8", 3, "10.0.0.0/8", unsupported},
        {"the same range", 3, "10.0.0.2-10.0.0.9", 3, "10.0.0.2-10.0.0.9", unsupported},
        {"host and any", 2, "10.1.1.1", 4, "", QString()},
        {"user and any", 0, "", 4, "", QString()},
        {"any and any", 4, "", 4, "", QString()},
        {"user and host", 0, "", 2, "10.1.1.1", QString()},
        {"host and subnet", 2, "10.1.1.1", 3, "10.1.1.0/24", QString()},
        {"a stored group", 1, "staff", 0, "", unsupported},
        {"nothing chosen", 2, "10.1.1.1", kNone, "", QStringLiteral("Please specify the firewall source/destination.")},
        {"host, nothing typed", 0, "", 2, "", QStringLiteral("Please fill the required value.")},
        {"host ending in 0", 0, "", 2, "10.0.0.0", QStringLiteral("The specified IP address is invalid.")},
        {"range ending in 255", 0, "", 3, "10.0.0.1-10.0.0.255",
         QStringLiteral("The specified network address is invalid.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wizard w;
        ScriptedNotifier notes;
        Wizard::choose(w.whom->chooser(), c.identityKind, QString::fromLatin1(c.identity));
        ASSERT_TRUE(w.next9());
        ASSERT_TRUE(w.next10());
        Wizard::choose(w.other->chooser(), c.trafficKind, QString::fromLatin1(c.traffic));
        EXPECT_EQ(w.next11(QStringLiteral("ANY")), c.message.isEmpty());
        if (!c.message.isEmpty()) {
            expectOneError(notes, c.message);
            continue;
        }
        EXPECT_TRUE(notes.messages().isEmpty());
        // What the assembler will store survives the token's reader.
        EXPECT_TRUE(policy::TokenPolicyDb::isValidEndPoint(w.whom->getEndValue(true).toStdString(), c.identityKind));
        EXPECT_TRUE(policy::TokenPolicyDb::isValidEndPoint(w.other->getEndValue(true).toStdString(), c.trafficKind));
    }
}

TEST(FirewallPages, TheCheckUsesTheKindChosenNow) {
    Wizard w;
    ScriptedNotifier notes;
    Wizard::choose(w.whom->chooser(), Chooser::kHostEnd, QStringLiteral("10.1.1.1"));
    ASSERT_TRUE(w.next9());
    ASSERT_TRUE(w.next10());
    Wizard::choose(w.other->chooser(), Chooser::kAnyEnd, QString());
    ASSERT_TRUE(w.next11(QStringLiteral("ANY")));
    // Back to page 11: Host with page 9's address.
    w.show(2);
    Wizard::choose(w.other->chooser(), Chooser::kHostEnd, QStringLiteral("10.1.1.1"));
    EXPECT_FALSE(w.next11(QStringLiteral("ANY")));
    expectOneError(notes, QStringLiteral("Currently, the selected combination of firewall and direction is not supported."));
    // The page values, as entered and in record form.
    EXPECT_EQ(w.whom->getEndValue(false), QStringLiteral("10.1.1.1"));
    EXPECT_EQ(w.whom->getEndValue(true), QStringLiteral("167837953"));
    EXPECT_EQ(w.other->getEndType(), Chooser::kHostEnd);
}

TEST(FirewallPages, TrafficDirection) {
    Wizard w;
    w.show(1);
    ScriptedNotifier notes;
    struct Step {
        QCheckBox* click;
        int direction;
        const char* arrow;  // empty: cleared
    };
    const Step steps[] = {
        {w.traffic->inboundBox(), -1, ""},
        {w.traffic->outboundBox(), 6, ":/Images/ArrowBlackRight.png"},
        {w.traffic->inboundBox(), 3, ":/Images/ArrowBlackTwo.png"},
        {w.traffic->outboundBox(), 0, ":/Images/ArrowBlackLeft.png"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.direction);
        tick(s.click);
        EXPECT_EQ(w.traffic->getDirection(), s.direction);
        EXPECT_EQ(w.traffic->arrowPicture(), QString::fromLatin1(s.arrow));
        EXPECT_EQ(w.traffic->arrowLabel()->pixmap(Qt::ReturnByValue).isNull(), s.arrow[0] == '\0');
        EXPECT_EQ(w.traffic->isDirectionSelected(), s.direction != -1);
        EXPECT_EQ(w.traffic->checkPage(), s.direction != -1);
    }
    expectOneError(notes, QStringLiteral("Please specify the type of traffic."));
}

TEST(FirewallPages, DirectionType) {
    struct Case {
        int code;
        int yes, no;
    };
    const Case cases[] = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {-1, 7, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Wizard w;
        w.show(3);
        FirewallAccessAllow& page = *w.access;
        page.setPolicyEnds(0, QStringLiteral("Me"), 4, QString(), c.code, QStringLiteral("ANY"));
        EXPECT_EQ(page.getDirectionType(), c.yes);
        // Clicking keeps the direction: the stored DirectionType lies in the
        // same third as the code.
        for (int round = 0; round < 2; ++round) {
            tick(page.noButton());
            EXPECT_EQ(page.getDirectionType(), c.no);
            tick(page.yesButton());
            EXPECT_EQ(page.getDirectionType(), c.yes);
        }
        // Back and Next again: the code comes anew, the answer stays.
        tick(page.noButton());
        page.setPolicyEnds(0, QStringLiteral("Me"), 4, QString(), c.code, QStringLiteral("ANY"));
        EXPECT_EQ(page.getDirectionType(), c.no);
    }
}

TEST(FirewallPages, WholeWalkAndPictures) {
    Wizard w;
    ScriptedNotifier notes;
    Wizard::choose(w.whom->chooser(), Chooser::kUserEnd, QString());
    ASSERT_TRUE(w.next9());
    EXPECT_EQ(w.traffic->identityLabel()->text(), schema(0, QStringLiteral("Me"), kNone, QString(), kNone, QString()));
    EXPECT_TRUE(w.traffic->identityLabel()->text().contains(QStringLiteral(":/Images/user.png\" width=\"128\"")));

    // Page 10 untouched: inbound.
    ASSERT_TRUE(w.next10());
    EXPECT_EQ(w.other->schemaLabel()->text(), schema(0, QStringLiteral("Me"), kNone, QString(), 0, QString()));
    EXPECT_TRUE(w.other->schemaLabel()->text().contains(QStringLiteral("ArrowBlackLeft.png")));

    Wizard::choose(w.other->chooser(), Chooser::kHostEnd, QStringLiteral("10.0.0.5"));
    ASSERT_TRUE(w.next11(QStringLiteral("HTTPS")));
    EXPECT_EQ(w.access->getDirectionType(), 1);
    EXPECT_EQ(w.access->schemaLabel()->text(),
              schema(0, QStringLiteral("Me"), 2, QStringLiteral("10.0.0.5"), 1, QStringLiteral("HTTPS")));
    tick(w.access->noButton());
    EXPECT_EQ(w.access->schemaLabel()->text(),
              schema(0, QStringLiteral("Me"), 2, QStringLiteral("10.0.0.5"), 2, QStringLiteral("HTTPS")));

    // Back to page 10, both ways: the later pictures follow.
    w.show(1);
    tick(w.traffic->outboundBox());
    ASSERT_TRUE(w.next10());
    EXPECT_EQ(w.other->schemaLabel()->text(), schema(0, QStringLiteral("Me"), kNone, QString(), 3, QString()));
    ASSERT_TRUE(w.next11(QStringLiteral("HTTPS")));
    EXPECT_EQ(w.access->getDirectionType(), 5);
    EXPECT_TRUE(notes.messages().isEmpty());
    // What the assembler reads.
    EXPECT_EQ(w.whom->getEndType(), 0);
    EXPECT_EQ(w.whom->getEndValue(true), QStringLiteral("Me"));
    EXPECT_EQ(w.other->getEndType(), 2);
    EXPECT_EQ(w.other->getEndValue(true), QStringLiteral("167772165"));
}

TEST(FirewallPages, APressOnThePageClosesItsPopup) {
    Wizard w;
    ASSERT_TRUE(w.exposed);
    for (int index : {0, 2}) {
        SCOPED_TRACE(index);
        w.show(index);
        Chooser* chooser = index == 0 ? w.whom->chooser() : w.other->chooser();
        QTest::mouseClick(chooser->pictureButton(), Qt::LeftButton);
        ASSERT_NE(chooser->popup(), nullptr);
        EXPECT_EQ(chooser->popup()->parentWidget(), &w.window);
        const QPoint empty(3, 3);
        ASSERT_EQ(w.frames[index]->childAt(empty), nullptr);
        QTest::mousePress(w.frames[index], Qt::LeftButton, {}, empty);
        QTest::mouseRelease(w.frames[index], Qt::LeftButton, {}, empty);
        EXPECT_EQ(chooser->popup(), nullptr);
    }
}

}  // namespace
}  // namespace corvan::policy_editor
