// The firewall end chooser on the bench: choices through its pop-up, typed
// values with their checks, styles and record forms, placing of the pop-up
// and stored ends. Every value it accepts is cross-checked against the
// token's read check, which drops records it refuses.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QQuickItem>
#include <QRegExpValidator>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "client/policy_editor/pages/firewall_end_chooser.h"
#include "client/policy_editor/popup/popup_menu_model.h"
#include "client/policy_editor/tests/popup_clicks.h"
#include "policy/token_policy_db.h"

namespace corvan::policy_editor {
namespace {

using Chooser = SelectionFirewallLayout;

const QString kOk = QStringLiteral(":/Images/ok.png");
const QString kDelete = QStringLiteral(":/Images/delete.png");

using testing::clickEntry;
using testing::collect;

// A shown window with one chooser.
class ChooserTest : public ::testing::Test {
protected:
    void make(int variant, std::uint16_t positionType = Chooser::kBelowButton) {
        // As on a wizard page: the chooser's widgets lie in a page inside
        // the window, the pop-up in the window itself. (The window has no
        // layout of its own, so no size hints reach the platform.)
        window_ = std::make_unique<QWidget>();
        window_->resize(420, 420);
        auto* page = new QWidget(window_.get());
        page->setGeometry(0, 0, 420, 420);
        chooser_ = new Chooser(window_.get(), variant, positionType);
        page->setLayout(chooser_);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }

    void TearDown() override {
        window_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Chooses a kind as the pop-up reports it.
    void choose(std::uint16_t kind) {
        chooser_->getFirewallPicAddress(QString::number(kind), Chooser::pictureOf(Chooser::kSourceVariant, kind));
    }

    void type(const QString& text) {
        chooser_->addressEdit()->setFocus();
        QTest::keyClicks(chooser_->addressEdit(), text);
    }

    std::unique_ptr<QWidget> window_;
    Chooser* chooser_ = nullptr;
};

TEST_F(ChooserTest, FreshEndChooser) {
    make(Chooser::kSourceVariant);
    EXPECT_EQ(chooser_->getEndType(), 0xFFFF);
    EXPECT_FALSE(chooser_->isValid());
    EXPECT_EQ(chooser_->getStatusText(), QStringLiteral("Unknown"));
    EXPECT_EQ(chooser_->buttonPicture(), QStringLiteral(":/Images/question.png"));
    EXPECT_EQ(chooser_->pictureButton()->size(), QSize(128, 128));
    EXPECT_EQ(chooser_->pictureButton()->iconSize(), QSize(128, 128));
    EXPECT_TRUE(chooser_->pictureButton()->isFlat());
    EXPECT_FALSE(chooser_->pictureButton()->autoDefault());
    EXPECT_EQ(chooser_->pictureButton()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(chooser_->addressEdit()->isHidden());
    EXPECT_TRUE(chooser_->statusIcon()->isHidden());
    EXPECT_TRUE(chooser_->infoIcon()->isHidden());
    EXPECT_EQ(chooser_->addressEdit()->maximumWidth(), 128);
    EXPECT_EQ(chooser_->addressEdit()->styleSheet(), Chooser::invalidStyle());
    EXPECT_EQ(chooser_->statusIcon()->size(), QSize(16, 16));
    EXPECT_EQ(chooser_->infoIcon()->size(), QSize(16, 16));
    EXPECT_TRUE(chooser_->hintLabel()->wordWrap());
    EXPECT_EQ(chooser_->getEndValue(), QString());
}

TEST_F(ChooserTest, FreshDirectionChooser) {
    make(Chooser::kDirectionVariant);
    EXPECT_EQ(chooser_->getEndType(), 0xFFFF);
    EXPECT_TRUE(chooser_->isValid()) << "the direction variant is always valid";
    EXPECT_EQ(chooser_->getStatusText(), QStringLiteral("Unknown"));
    EXPECT_EQ(chooser_->addressEdit(), nullptr);
    EXPECT_EQ(chooser_->statusIcon(), nullptr);
    EXPECT_EQ(chooser_->infoIcon(), nullptr);
    EXPECT_EQ(chooser_->buttonPicture(), QStringLiteral(":/Images/question.png"));
}

TEST_F(ChooserTest, TypedValues) {
    make(Chooser::kSourceVariant);
    const QString host = QStringLiteral("The specified IP address is invalid.");
    const QString network = QStringLiteral("The specified network address is invalid.");
    const QString empty = QStringLiteral("Please fill the required value.");
    struct Case {
        const char* what;
        std::uint16_t kind;
        const char* typed;
        bool valid;
        QString status;     // after the check
        const char* record;  // when valid
    };
    const Case cases[] = {
        {"host, nothing typed", Chooser::kHostEnd, "", false, empty, nullptr},
        {"host, last octet 0", Chooser::kHostEnd, "10.0.0.0", false, host, nullptr},
        {"host, last octet 255", Chooser::kHostEnd, "10.0.0.255", false, host, nullptr},
        {"host, first octet 0", Chooser::kHostEnd, "0.1.2.3", false, host, nullptr},
        {"host, three octets", Chooser::kHostEnd, "10.0.0", false, host, nullptr},
        {"host", Chooser::kHostEnd, "192.168.0.230", true, QStringLiteral("OK"), "3232235750"},
        {"host with leading zeros", Chooser::kHostEnd, "010.000.000.001", true, QStringLiteral("OK"), "167772161"},
        {"network, nothing typed", Chooser::kNetworkEnd, "", false, empty, nullptr},
        {"subnet", Chooser::kNetworkEnd, "192.168.0.0/24", true, QStringLiteral("OK"), "3232235520/24"},
        {"subnet /25", Chooser::kNetworkEnd, "192.168.0.128/25", true, QStringLiteral("OK"), "3232235648/25"},
        {"subnet, host bits set", Chooser::kNetworkEnd, "192.168.0.1/24", false, network, nullptr},
        {"subnet, prefix 32", Chooser::kNetworkEnd, "192.168.0.0/32", false, network, nullptr},
        {"subnet, prefix 0", Chooser::kNetworkEnd, "192.168.0.0/0", false, network, nullptr},
        {"subnet, first octet 0", Chooser::kNetworkEnd, "0.0.0.0/1", false, network, nullptr},
        {"range", Chooser::kNetworkEnd, "10.0.0.2-10.0.0.9", true, QStringLiteral("OK"), "167772162-167772169"},
        {"range of one", Chooser::kNetworkEnd, "10.0.0.2-10.0.0.2", true, QStringLiteral("OK"),
         "167772162-167772162"},
        {"range, end below start", Chooser::kNetworkEnd, "10.0.0.9-10.0.0.2", false, network, nullptr},
        {"range ending in 255", Chooser::kNetworkEnd, "10.0.0.1-10.0.0.255", false, network, nullptr},
        {"range starting in 255", Chooser::kNetworkEnd, "10.0.0.255-10.0.1.9", false, network, nullptr},
        {"range, first octet 0", Chooser::kNetworkEnd, "0.0.0.1-0.0.0.9", false, network, nullptr},
        {"single address as network", Chooser::kNetworkEnd, "10.0.0.2", false, network, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        choose(c.kind);
        EXPECT_EQ(chooser_->getEnteredText(), QString()) << "a choice starts from an empty edit";
        type(QString::fromLatin1(c.typed));
        ASSERT_EQ(chooser_->getEnteredText(), QString::fromLatin1(c.typed)) << "the validator let it be typed";
        EXPECT_EQ(chooser_->isValid(), c.valid);
        EXPECT_EQ(chooser_->getStatusText(), c.status);
        EXPECT_FALSE(chooser_->statusIcon()->isHidden());
        EXPECT_FALSE(chooser_->addressEdit()->isHidden());
        EXPECT_EQ(chooser_->addressEdit()->styleSheet(), c.valid ? Chooser::validStyle() : Chooser::invalidStyle());
        EXPECT_EQ(chooser_->statusPicture(), c.valid ? kOk : kDelete);
        EXPECT_FALSE(chooser_->statusIcon()->pixmap(Qt::ReturnByValue).isNull());
        if (c.valid) {
            EXPECT_EQ(chooser_->getEndValue(), QString::fromLatin1(c.record));
            EXPECT_TRUE(policy::TokenPolicyDb::isValidEndPoint(chooser_->getEndValue().toStdString(), c.kind))
                << "the token's reader would drop " << chooser_->getEndValue().toStdString();
        }
    }
}

TEST_F(ChooserTest, RefusedBecauseTheReaderWouldDropThem) {
    // These pass the plain pattern and order checks; the token's reader
    // refuses their record forms.
    for (const char* text : {"0.0.0.0/1", "10.0.0.1-10.0.0.255", "10.0.0.255-10.0.1.9", "0.0.0.1-0.0.0.9"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Chooser::isAcceptedAddress(Chooser::kNetworkEnd, QString::fromLatin1(text)));
        EXPECT_FALSE(policy::TokenPolicyDb::isValidEndPoint(
            Chooser::recordForm(Chooser::kNetworkEnd, QString::fromLatin1(text)).toStdString(), Chooser::kNetworkEnd));
    }
}

TEST_F(ChooserTest, KindsAndTheirEdits) {
    make(Chooser::kSourceVariant);
    struct Case {
        std::uint16_t kind;
        const char* picture;
        bool editShown, readOnly, hintShown;
        const char* text;
        const char* hint;
        QString pattern;
    };
    const Case cases[] = {
        {Chooser::kUserEnd, ":/Images/user.png", true, true, false, "Me", "", Chooser::namePattern()},
        {Chooser::kHostEnd, ":/Images/SinglePC.png", true, false, true, "", " Example: 192.168.0.230",
         Chooser::singleAddressPattern()},
        {Chooser::kUserEnd, ":/Images/user.png", true, true, false, "Me", "", Chooser::namePattern()},
        {Chooser::kNetworkEnd, ":/Images/SubNet.png", true, false, true, "",
         " Example: 192.168.0.0/24 or 192.168.0.2-192.168.0.12", Chooser::rangeOrSubnetPattern()},
        {Chooser::kAnyEnd, ":/Images/AnyNetwork.png", false, false, false, "", nullptr, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture);
        choose(c.kind);
        EXPECT_EQ(chooser_->getEndType(), c.kind);
        EXPECT_EQ(chooser_->buttonPicture(), QString::fromLatin1(c.picture));
        EXPECT_EQ(!chooser_->addressEdit()->isHidden(), c.editShown);
        EXPECT_EQ(!chooser_->infoIcon()->isHidden(), c.hintShown);
        EXPECT_EQ(!chooser_->hintLabel()->isHidden(), c.hintShown);
        EXPECT_EQ(chooser_->getEnteredText(), QString::fromLatin1(c.text));
        if (c.kind == Chooser::kAnyEnd) {
            EXPECT_TRUE(chooser_->statusIcon()->isHidden());
            EXPECT_TRUE(chooser_->isValid());
            EXPECT_EQ(chooser_->getEndValue(), QString());
            EXPECT_TRUE(policy::TokenPolicyDb::isValidEndPoint("", c.kind));
            continue;
        }
        EXPECT_EQ(chooser_->addressEdit()->isReadOnly(), c.readOnly);
        EXPECT_EQ(window_->focusWidget(), chooser_->addressEdit());
        EXPECT_EQ(chooser_->hintLabel()->text(), QString::fromLatin1(c.hint));
        EXPECT_EQ(chooser_->hintLabel()->toolTip(), QString::fromLatin1(c.hint));
        EXPECT_EQ(chooser_->pattern().pattern(), c.pattern);
        EXPECT_EQ(chooser_->pattern().caseSensitivity(), Qt::CaseInsensitive);
        EXPECT_EQ(chooser_->validator()->regExp(), chooser_->pattern()) << "one pattern, shared";
        EXPECT_EQ(chooser_->addressEdit()->validator(), chooser_->validator());
        if (c.kind == Chooser::kUserEnd) {
            EXPECT_TRUE(chooser_->isValid()) << "valid at once";
            EXPECT_EQ(chooser_->getStatusText(), QStringLiteral("OK"));
            EXPECT_EQ(chooser_->getEndValue(), QStringLiteral("Me"));
            EXPECT_TRUE(policy::TokenPolicyDb::isValidEndPoint("Me", c.kind));
            QTest::keyClicks(chooser_->addressEdit(), QStringLiteral("x"));
            EXPECT_EQ(chooser_->getEnteredText(), QStringLiteral("Me")) << "read-only";
        }
    }
}

TEST_F(ChooserTest, NamesRefuseApostrophesAndA51stCharacter) {
    make(Chooser::kSourceVariant);
    chooser_->setEndPoint(Chooser::kGroupEnd, QString());
    ASSERT_FALSE(chooser_->addressEdit()->isReadOnly());
    EXPECT_EQ(chooser_->buttonPicture(), QStringLiteral(":/Images/group.png"));
    type(QStringLiteral("o'brien"));
    EXPECT_EQ(chooser_->getEnteredText(), QStringLiteral("obrien"));
    chooser_->addressEdit()->clear();
    type(QString(51, QLatin1Char('n')));
    EXPECT_EQ(chooser_->getEnteredText(), QString(50, QLatin1Char('n')));
    EXPECT_TRUE(chooser_->isValid());
    EXPECT_EQ(chooser_->getEndValue(), QString(50, QLatin1Char('n')));
}

TEST_F(ChooserTest, AddressEditsTakeOnlyWhatCanBecomeAnAddress) {
    make(Chooser::kSourceVariant);
    choose(Chooser::kHostEnd);
    type(QStringLiteral("10.a0.x1.2.3"));
    EXPECT_EQ(chooser_->getEnteredText(), QStringLiteral("10.0.1.23")) << "letters and a fourth dot refused";
    EXPECT_TRUE(chooser_->isValid());
    choose(Chooser::kNetworkEnd);
    type(QStringLiteral("10.0.0.0/8/9"));
    EXPECT_EQ(chooser_->getEnteredText(), QStringLiteral("10.0.0.0/89")) << "a second slash refused";
    EXPECT_FALSE(chooser_->isValid()) << "the prefix is matched as an octet, then checked";
    EXPECT_EQ(chooser_->getStatusText(), QStringLiteral("The specified network address is invalid."));
}

TEST_F(ChooserTest, ThePopupOffersTheEndsAndAClickChooses) {
    make(Chooser::kSourceVariant);
    QSignalSpy others(chooser_, &Chooser::closeOtherPopup);
    QTest::mouseClick(chooser_->pictureButton(), Qt::LeftButton);
    PopUpWindow* popup = chooser_->popup();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(others.count(), 1);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->parentWidget(), window_.get());
    const char* const expected[][3] = {{"0", ":/Images/user.png", "User"},
                                       {"2", ":/Images/SinglePC.png", "Host"},
                                       {"3", ":/Images/SubNet.png", "Network"},
                                       {"4", ":/Images/AnyNetwork.png", "Any"}};
    ASSERT_EQ(popup->model()->rowCount(), 4);
    for (int row = 0; row < 4; ++row) {
        const QModelIndex index = popup->model()->index(row, 0);
        EXPECT_EQ(popup->model()->data(index, PopupMenuModel::IdRole).toString(), QString::fromLatin1(expected[row][0]));
        EXPECT_EQ(popup->model()->data(index, PopupMenuModel::ContentRole).toString(),
                  QString::fromLatin1(expected[row][1]));
        EXPECT_EQ(popup->model()->data(index, PopupMenuModel::ToolTipRole).toString(),
                  QString::fromLatin1(expected[row][2]));
    }

    clickEntry(popup, 1, 4);
    EXPECT_EQ(chooser_->getEndType(), Chooser::kHostEnd);
    EXPECT_EQ(chooser_->buttonPicture(), QStringLiteral(":/Images/SinglePC.png"));
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(chooser_->getStatusText(), QStringLiteral("Please fill the required value."));
    type(QStringLiteral("192.168.0.230"));
    EXPECT_TRUE(chooser_->isValid());

    // A new opening replaces the pop-up; closePopup releases it.
    QPointer<PopUpWindow> first(popup);
    QTest::mouseClick(chooser_->pictureButton(), Qt::LeftButton);
    EXPECT_EQ(others.count(), 2);
    ASSERT_NE(chooser_->popup(), nullptr);
    EXPECT_NE(chooser_->popup(), first.data());
    clickEntry(chooser_->popup(), 3, 4);
    EXPECT_EQ(chooser_->getEndType(), Chooser::kAnyEnd);
    EXPECT_TRUE(chooser_->addressEdit()->isHidden());
    EXPECT_EQ(chooser_->getEndValue(), QString());
    chooser_->closePopup();
    EXPECT_EQ(chooser_->popup(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
}

TEST_F(ChooserTest, TheDirectionPopupOffersSixAndAClickChooses) {
    make(Chooser::kDirectionVariant, Chooser::kAboveButton);
    QSignalSpy others(chooser_, &Chooser::closeOtherPopup);
    QSignalSpy directions(chooser_, &Chooser::setDirectionType);
    QTest::mouseClick(chooser_->pictureButton(), Qt::LeftButton);
    PopUpWindow* popup = chooser_->popup();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(others.count(), 1);
    const char* const expected[][3] = {
        {"2", ":/Images/ArrowRedLeft.png", "Inbound & Deny Firewall"},
        {"5", ":/Images/ArrowRedTwo.png", "Inbound and Outbound & Deny Firewall"},
        {"8", ":/Images/ArrowRedRight.png", "Outbound & Deny Firewall"},
        {"1", ":/Images/ArrowGreenLeft.png", "Inbound & Access Firewall"},
        {"4", ":/Images/ArrowGreentwo.png", "Inbound and Outbound & Access Firewall"},
        {"7", ":/Images/ArrowGreenRight.png", "Outbound & Access Firewall"}};
    ASSERT_EQ(popup->model()->rowCount(), 6);
    for (int row = 0; row < 6; ++row) {
        const QModelIndex index = popup->model()->index(row, 0);
        EXPECT_EQ(popup->model()->data(index, PopupMenuModel::IdRole).toString(), QString::fromLatin1(expected[row][0]));
        EXPECT_EQ(popup->model()->data(index, PopupMenuModel::ContentRole).toString(),
                  QString::fromLatin1(expected[row][1]));
        EXPECT_EQ(popup->model()->data(index, PopupMenuModel::ToolTipRole).toString(),
                  QString::fromLatin1(expected[row][2]));
    }
    clickEntry(popup, 4, 6);
    EXPECT_EQ(chooser_->getEndType(), 4);
    EXPECT_EQ(chooser_->buttonPicture(), QStringLiteral(":/Images/ArrowGreentwo.png"));
    ASSERT_EQ(directions.count(), 1);
    EXPECT_EQ(directions[0][0].toInt(), 4);
    EXPECT_TRUE(chooser_->isValid());
}

TEST(ChooserPlacing, PopupOpensBesideTheButtonWithinTheParent) {
    struct Case {
        const char* what;
        int variant;
        std::uint16_t positionType;
        QPoint button, popup;
    };
    const Case cases[] = {
        {"below", Chooser::kSourceVariant, 0, {200, 150}, {150, 215}},
        {"above", Chooser::kDestinationVariant, 1, {200, 150}, {165, 110}},
        {"another type", Chooser::kSourceVariant, 7, {200, 150}, {0, 0}},
        {"direction overrides below", Chooser::kDirectionVariant, 0, {200, 150}, {100, 110}},
        {"direction overrides above", Chooser::kDirectionVariant, 1, {200, 150}, {100, 110}},
        {"above, clamped", Chooser::kSourceVariant, 1, {20, 10}, {0, 0}},
        {"below, x clamped", Chooser::kSourceVariant, 0, {20, 10}, {0, 75}},
        {"direction, clamped", Chooser::kDirectionVariant, 1, {120, 30}, {20, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget parent;
        parent.resize(500, 400);
        // The chooser is not installed, so the button stays where it is put.
        Chooser chooser(&parent, c.variant, c.positionType);
        chooser.pictureButton()->move(c.button);
        parent.show();
        QTest::mouseClick(chooser.pictureButton(), Qt::LeftButton);
        ASSERT_NE(chooser.popup(), nullptr);
        EXPECT_EQ(chooser.popup()->pos(), c.popup);
        chooser.closePopup();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST(ChooserPlacing, ButtonPlaceIsTakenInTheParentWidget) {
    // On a page the button lies in the page frame, the pop-up in the wizard.
    QWidget wizard;
    wizard.resize(600, 500);
    auto* page = new QWidget(&wizard);
    page->setGeometry(40, 30, 500, 400);
    Chooser chooser(&wizard, Chooser::kSourceVariant, 0);
    chooser.pictureButton()->setParent(page);
    chooser.pictureButton()->move(100, 100);
    wizard.show();
    chooser.qmlFirewallInitilize();
    ASSERT_NE(chooser.popup(), nullptr);
    EXPECT_EQ(chooser.popup()->parentWidget(), &wizard);
    EXPECT_EQ(chooser.popup()->pos(), QPoint(140 - 50, 130 + 65));
    chooser.closePopup();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(ChooserTest, StoredEnds) {
    make(Chooser::kSourceVariant);
    struct Case {
        const char* what;
        std::uint16_t kind;
        const char* display;
        const char* picture;
        bool editShown;
        const char* value;
    };
    const Case cases[] = {
        {"any user", 0, "Any User", ":/Images/user.png", false, "UseRs:AnY"},
        {"a user", 0, "alice", ":/Images/user.png", true, "alice"},
        {"a group", 1, "staff", ":/Images/group.png", true, "staff"},
        {"a host", 2, "10.0.0.5", ":/Images/SinglePC.png", true, "167772165"},
        {"a subnet", 3, "10.0.0.0/8", ":/Images/SubNet.png", true, "167772160/8"},
        {"a range", 3, "10.0.0.2-10.0.0.9", ":/Images/SubNet.png", true, "167772162-167772169"},
        {"any network", 4, "whatever", ":/Images/AnyNetwork.png", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chooser_->setEndPoint(c.kind, QString::fromLatin1(c.display));
        EXPECT_EQ(chooser_->getEndType(), c.kind);
        EXPECT_EQ(chooser_->buttonPicture(), QString::fromLatin1(c.picture));
        EXPECT_EQ(chooser_->pictureButton()->size(), QSize(64, 64));
        EXPECT_EQ(chooser_->pictureButton()->iconSize(), QSize(64, 64));
        EXPECT_EQ(!chooser_->addressEdit()->isHidden(), c.editShown);
        EXPECT_EQ(!chooser_->statusIcon()->isHidden(), c.editShown);
        EXPECT_EQ(chooser_->getEndValue(), QString::fromLatin1(c.value));
        EXPECT_TRUE(chooser_->isValid());
        if (c.editShown) {
            EXPECT_EQ(chooser_->statusPicture(), kOk);
        }
    }
    // A stored end that fails the check is marked like a typed one.
    chooser_->setEndPoint(2, QStringLiteral("10.0.0.255"));
    EXPECT_FALSE(chooser_->isValid());
    EXPECT_EQ(chooser_->getStatusText(), QStringLiteral("The specified IP address is invalid."));
    EXPECT_EQ(chooser_->addressEdit()->styleSheet(), Chooser::invalidStyle());
}

TEST_F(ChooserTest, StoredDirections) {
    make(Chooser::kDirectionVariant);
    QSignalSpy directions(chooser_, &Chooser::setDirectionType);
    const struct {
        std::uint16_t id;
        const char* picture;
    } cases[] = {{1, ":/Images/ArrowGreenLeft.png"}, {2, ":/Images/ArrowRedLeft.png"},
                 {4, ":/Images/ArrowGreentwo.png"},  {5, ":/Images/ArrowRedTwo.png"},
                 {7, ":/Images/ArrowGreenRight.png"}, {8, ":/Images/ArrowRedRight.png"}};
    for (const auto& c : cases) {
        chooser_->setEndPoint(c.id, QString());
        EXPECT_EQ(chooser_->getEndType(), c.id);
        EXPECT_EQ(chooser_->buttonPicture(), QString::fromLatin1(c.picture));
        EXPECT_EQ(chooser_->pictureButton()->size(), QSize(64, 30));
        EXPECT_EQ(chooser_->pictureButton()->iconSize(), QSize(64, 30));
    }
    EXPECT_EQ(directions.count(), 6);
    EXPECT_EQ(directions.last()[0].toInt(), 8);
}

TEST_F(ChooserTest, HintText) {
    make(Chooser::kDirectionVariant);
    chooser_->setHintText(QStringLiteral("Click to choose the direction."));
    EXPECT_EQ(chooser_->hintLabel()->text(), QStringLiteral("Click to choose the direction."));
    EXPECT_EQ(chooser_->hintLabel()->toolTip(), QStringLiteral("Click to choose the direction."));
}

}  // namespace
}  // namespace corvan::policy_editor
