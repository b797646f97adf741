// The tunnel ends page in its page frame: both layouts, the choices through
// the pop-ups, stored policies, record forms and the page check with its
// messages through the scripted notifier.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QQuickItem>
#include <QTest>
#include <functional>

#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/policy_editor/pages/tunnel_ends_layout.h"
#include "client/policy_editor/popup/popup_menu_model.h"
#include "client/policy_editor/tests/popup_clicks.h"
#include "client/ui/testbench/testbench.h"
#include "policy/token_policy_db.h"
#include "client/ui/widgets/fit.h"

namespace corvan::policy_editor {
namespace {

using Page = TunnelEndsLayout;
using ui::testbench::ScriptedNotifier;

const QString kQuestion = QStringLiteral(":/Images/question.png");

using testing::clickEntry;
using testing::collect;

void type(QLineEdit* field, const QString& text) {
    field->setFocus();
    QTest::keyClicks(field, text);
}

// The page in its frame inside a window that stands for the wizard or the
// editor (no layout of its own, so no size hints reach the platform).
struct TunnelPage {
    explicit TunnelPage(int editMode = Page::kWizardPage, std::uint16_t layout = Page::kHostToHost) {
        window.resize(820, 560);
        page = new Page(&window, editMode);
        frame = new PolicyPageCreator(page, QStringLiteral("Define scenario components"), QString());
        frame->setParent(&window);
        frame->setGeometry(0, 0, 820, 560);
        page->setGatewayMode(layout);
        window.show();
        exposed = QTest::qWaitForWindowExposed(&window);
    }
    ~TunnelPage() {
        page->closeOpenedPopups();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A choice as the pop-ups report it; in the gateway layout it picks a
    // traffic end.
    void end(int side, std::uint16_t kind, const QString& typed = QString()) {
        if (side == Page::kSourceSide)
            page->getSourcePicAddress(QString::number(kind), Page::endPicture(kind));
        else
            page->getDestinationPicAddress(QString::number(kind), Page::endPicture(kind));
        QLineEdit* field = page->gatewayMode() == Page::kGatewayLayout
                               ? (side == 0 ? page->sourceTrafficField() : page->destinationTrafficField())
                               : (side == 0 ? page->sourceField() : page->destinationField());
        if (!typed.isEmpty()) type(field, typed);
    }
    void direction(std::uint16_t value) {
        page->getDirectionPicAddress(QString::number(value), Page::directionPicture(value));
    }

    QWidget window;
    Page* page;
    PolicyPageCreator* frame;
    bool exposed = false;
};

TEST(TunnelEnds, NothingBeforeTheFirstBuild) {
    QWidget window;
    Page page(&window, Page::kWizardPage);
    EXPECT_EQ(page.container(), nullptr);
    EXPECT_EQ(page.getSourceEndType(), 0xFFFF);
    EXPECT_EQ(page.getDestinationEndType(), 0xFFFF);
    EXPECT_EQ(page.getSourceTrafficType(), 0xFFFF);
    EXPECT_GT(page.getDirection(), 8);
    EXPECT_EQ(page.getTunnelId(), 0);
    page.loadPolicyEnds(3, 0, QStringLiteral("Me"), 2, QStringLiteral("10.0.0.5"), 4, 951, 0, QString(), 0, QString());
    EXPECT_EQ(page.container(), nullptr) << "another PolicyType builds nothing";
}

TEST(TunnelEnds, HostToHostBuild) {
    for (int editMode : {Page::kWizardPage, Page::kEditorTab}) {
        SCOPED_TRACE(editMode);
        TunnelPage p(editMode);
        Page& page = *p.page;
        ASSERT_NE(page.container(), nullptr);
        EXPECT_EQ(page.container()->parentWidget(), p.frame);
        for (QPushButton* button : {page.sourceButton(), page.directionButton(), page.destinationButton()}) {
            EXPECT_TRUE(button->isFlat());
            EXPECT_FALSE(button->autoDefault());
            EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
            EXPECT_EQ(page.pictureOf(button), kQuestion);
            EXPECT_EQ(button->size(), QSize(128, 128));
            EXPECT_EQ(button->iconSize(), QSize(128, 128));
        }
        EXPECT_EQ(page.sourceHint()->text(), QStringLiteral("Click to start..."));
        EXPECT_EQ(page.destinationHint()->text(), QStringLiteral("Step2"));
        EXPECT_EQ(page.directionHint()->text(), QStringLiteral("Step3"));
        EXPECT_EQ(page.sourceHint()->palette().color(QPalette::Active, QPalette::WindowText), QColor(162, 162, 162));
        EXPECT_EQ(page.sourceHint()->palette().color(QPalette::Disabled, QPalette::WindowText), QColor(120, 120, 120));
        EXPECT_EQ(page.sourceField()->objectName(), QStringLiteral("Source"));
        EXPECT_EQ(page.destinationField()->objectName(), QStringLiteral("Destination"));
        EXPECT_TRUE(page.sourceField()->isHidden());
        EXPECT_TRUE(page.destinationField()->isHidden());
        EXPECT_LE(page.sourceField()->maximumWidth(), 128);
        EXPECT_TRUE(page.sourceInfo()->isHidden());
        EXPECT_EQ(page.sourceMarker()->size(), QSize(16, 16));
        EXPECT_TRUE(page.tunnelIdField()->isHidden());
        EXPECT_TRUE(page.tunnelIdField()->inputMask().startsWith(QStringLiteral("999"))) << page.tunnelIdField()->inputMask().toStdString();
        EXPECT_EQ(page.tunnelIdField()->minimumWidth(), 31);
        EXPECT_EQ(page.tunnelIdField()->maximumWidth(), 40);
        EXPECT_EQ(page.sourceTrafficButton(), nullptr);
    }
}

TEST(TunnelEnds, ChoicesAndHints) {
    TunnelPage p;
    Page& page = *p.page;
    // User: "Me", read-only, valid.
    p.end(0, 0);
    EXPECT_EQ(page.getSourceEndType(), 0);
    EXPECT_EQ(page.pictureOf(page.sourceButton()), QStringLiteral(":/Images/user.png"));
    EXPECT_FALSE(page.sourceField()->isHidden());
    EXPECT_EQ(page.sourceField()->text(), QStringLiteral("Me"));
    EXPECT_TRUE(page.sourceField()->isReadOnly());
    EXPECT_FALSE(page.sourceMarker()->isHidden());
    EXPECT_EQ(page.pictureOf(page.sourceMarker()), QStringLiteral(":/Images/ok.png"));
    EXPECT_TRUE(page.sourceInfo()->isHidden());
    EXPECT_EQ(page.sourceExample()->text(), QString());
    EXPECT_TRUE(page.sourceHint()->isHidden());
    EXPECT_EQ(page.destinationHint()->text(), QStringLiteral("Click to continue..."));

    // Host afterwards: "Me" cleared, editable, red until a host is typed.
    p.end(0, 2);
    EXPECT_EQ(page.sourceField()->text(), QString());
    EXPECT_FALSE(page.sourceField()->isReadOnly());
    EXPECT_EQ(p.window.focusWidget(), page.sourceField());
    EXPECT_FALSE(page.sourceInfo()->isHidden());
    EXPECT_EQ(page.sourceExample()->text(), QStringLiteral("Example: 192.168.0.230"));
    EXPECT_EQ(page.pictureOf(page.sourceMarker()), QStringLiteral(":/Images/delete.png"));
    EXPECT_EQ(page.sourceField()->styleSheet(), QStringLiteral("border: 2px solid red; background: rgb(255,255,192)"));
    type(page.sourceField(), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(page.pictureOf(page.sourceMarker()), QStringLiteral(":/Images/ok.png"));
    EXPECT_EQ(page.sourceField()->styleSheet(), QStringLiteral("border: 2px solid green; background: rgb(255,255,255)"));
    type(page.sourceField(), QStringLiteral("5"));  // 10.0.0.55
    page.sourceField()->setText(QStringLiteral("10.0.0.255"));
    EXPECT_EQ(page.pictureOf(page.sourceMarker()), QStringLiteral(":/Images/delete.png")) << "last octet 255";

    // User again: "Me" back.
    p.end(0, 0);
    EXPECT_EQ(page.sourceField()->text(), QStringLiteral("Me"));
    EXPECT_TRUE(page.sourceField()->isReadOnly());

    // Network on the destination, then the direction.
    p.end(1, 3);
    EXPECT_EQ(page.destinationExample()->text(), QStringLiteral("Example: 192.168.0.0/24 or 192.168.0.2-192.168.0.12"));
    EXPECT_TRUE(page.destinationHint()->isHidden());
    EXPECT_EQ(page.directionHint()->text(), QStringLiteral("Click to end."));
    EXPECT_FALSE(page.directionHint()->isHidden());
    p.direction(7);
    EXPECT_EQ(page.getDirection(), 7);
    EXPECT_TRUE(page.directionHint()->isHidden());
    EXPECT_EQ(page.pictureOf(page.directionButton()), QStringLiteral(":/Images/ArrowGreenRight.png"));
    EXPECT_EQ(page.directionButton()->iconSize(), QSize(180, 64));
    EXPECT_EQ(page.directionButton()->size(), QSize(180, 64));

    // An id that is no number counts as a user.
    page.getDestinationPicAddress(QStringLiteral("x"), QStringLiteral(":/Images/user.png"));
    EXPECT_EQ(page.getDestinationEndType(), 0);
}

TEST(TunnelEnds, PopupsOfTheHostToHostLayout) {
    TunnelPage p;
    Page& page = *p.page;
    ASSERT_TRUE(p.exposed);
    auto centre = [](QPushButton* b) { return b->x() + b->width() / 2 - 85; };

    QTest::mouseClick(page.sourceButton(), Qt::LeftButton);
    QPointer<PopUpWindow> source(page.popup());
    ASSERT_FALSE(source.isNull());
    EXPECT_EQ(page.openPopup(), Page::Popup::Source);
    EXPECT_EQ(source->parentWidget(), page.container());
    EXPECT_EQ(source->pos(), QPoint(centre(page.sourceButton()) + 20, page.sourceButton()->y() - 60));
    const char* const ends[][3] = {{"0", ":/Images/user.png", "User"},
                                   {"2", ":/Images/SinglePC.png", "Host"},
                                   {"3", ":/Images/SubNet.png", "Network"}};
    ASSERT_EQ(source->model()->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        const QModelIndex index = source->model()->index(row, 0);
        EXPECT_EQ(source->model()->data(index, PopupMenuModel::IdRole).toString(), QString::fromLatin1(ends[row][0]));
        EXPECT_EQ(source->model()->data(index, PopupMenuModel::ContentRole).toString(),
                  QString::fromLatin1(ends[row][1]));
        EXPECT_EQ(source->model()->data(index, PopupMenuModel::ToolTipRole).toString(),
                  QString::fromLatin1(ends[row][2]));
    }

    // The direction pop-up replaces the open one.
    QTest::mouseClick(page.directionButton(), Qt::LeftButton);
    EXPECT_EQ(page.openPopup(), Page::Popup::Direction);
    ASSERT_FALSE(source.isNull());
    EXPECT_FALSE(source->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(source.isNull());
    PopUpWindow* direction = page.popup();
    EXPECT_EQ(direction->pos(), QPoint(centre(page.directionButton()), page.directionButton()->y() - 80));
    const char* const arrows[][2] = {{"1", ":/Images/ArrowGreenLeft.png"},
                                     {"4", ":/Images/ArrowGreentwo.png"},
                                     {"7", ":/Images/ArrowGreenRight.png"}};
    ASSERT_EQ(direction->model()->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        const QModelIndex index = direction->model()->index(row, 0);
        EXPECT_EQ(direction->model()->data(index, PopupMenuModel::IdRole).toString(), QString::fromLatin1(arrows[row][0]));
        EXPECT_EQ(direction->model()->data(index, PopupMenuModel::ContentRole).toString(),
                  QString::fromLatin1(arrows[row][1]));
        EXPECT_EQ(direction->model()->data(index, PopupMenuModel::ToolTipRole).toString(), QString());
    }
    clickEntry(direction, 1, 3);
    EXPECT_EQ(page.getDirection(), 4);
    EXPECT_EQ(page.pictureOf(page.directionButton()), QStringLiteral(":/Images/ArrowGreentwo.png"));

    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);  // the wider direction button
    const QPoint destinationAt(centre(page.destinationButton()) - 20, page.destinationButton()->y() - 60);
    QTest::mouseClick(page.destinationButton(), Qt::LeftButton);
    EXPECT_EQ(page.openPopup(), Page::Popup::Destination);
    // Where its layout places it, moved in just enough to stay whole inside
    // the window that holds it.
    const QWidget* holder = page.popup()->parentWidget();
    EXPECT_EQ(page.popup()->pos(),
              QPoint(qMin(destinationAt.x(), holder->width() - page.popup()->width()), destinationAt.y()));
    EXPECT_TRUE(holder->rect().contains(page.popup()->geometry()));
    clickEntry(page.popup(), 2, 3);
    EXPECT_EQ(page.getDestinationEndType(), 3);
    EXPECT_EQ(page.pictureOf(page.destinationButton()), QStringLiteral(":/Images/SubNet.png"));

    // A press on the page closes the pop-up once the frame is connected.
    QObject::connect(p.frame, &PolicyPageCreator::closeOpenPopupsSig, &page, &Page::closeOpenedPopups);
    QTest::mouseClick(page.sourceButton(), Qt::LeftButton);
    ASSERT_NE(page.popup(), nullptr);
    ASSERT_EQ(p.frame->childAt(QPoint(2, 2)), nullptr);
    QTest::mousePress(p.frame, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(page.popup(), nullptr);
    EXPECT_EQ(page.openPopup(), Page::Popup::None);
}

TEST(TunnelEnds, GatewayLayout) {
    TunnelPage p(Page::kWizardPage, Page::kGatewayLayout);
    Page& page = *p.page;
    ASSERT_TRUE(p.exposed);
    EXPECT_EQ(page.getSourceEndType(), 0);
    EXPECT_EQ(page.getDestinationEndType(), 0);
    EXPECT_EQ(page.getDirection(), 4);
    EXPECT_EQ(p.window.focusWidget(), page.sourceField()) << "the source gateway has the focus";
    for (QLineEdit* gateway : {page.sourceField(), page.destinationField()}) {
        EXPECT_FALSE(gateway->isHidden());
        EXPECT_EQ(gateway->placeholderText(), QStringLiteral("IP Address"));
        // 70 at the least, and a whole address fits.
        EXPECT_GE(gateway->width(), 70);
        EXPECT_GE(gateway->width(), ui::fit::lineEditWidthFor(gateway, QStringLiteral("255.255.255.255")));
    }
    for (QPushButton* gateway : {page.sourceButton(), page.destinationButton()}) {
        EXPECT_EQ(page.pictureOf(gateway), QStringLiteral(":/Images/GatewayUser.png"));
        EXPECT_EQ(gateway->size(), QSize(70, 64));
        EXPECT_EQ(gateway->iconSize(), QSize(64, 64));
        EXPECT_EQ(gateway->cursor().shape(), Qt::ArrowCursor);
    }
    EXPECT_EQ(page.pictureOf(page.directionButton()), QStringLiteral(":/Images/ArrowGreentwo.png"));
    EXPECT_EQ(page.directionButton()->size(), QSize(64, 64));
    EXPECT_TRUE(page.sourceHint()->isHidden());
    EXPECT_TRUE(page.directionHint()->isHidden());
    EXPECT_TRUE(page.destinationHint()->isHidden());
    EXPECT_TRUE(page.sourceTrafficField()->isHidden());
    EXPECT_EQ(page.sourceTrafficButton()->size(), QSize(70, 64));
    EXPECT_EQ(page.pictureOf(page.sourceTrafficButton()), kQuestion);

    // Gateways and the direction open nothing.
    for (QPushButton* button : {page.sourceButton(), page.directionButton(), page.destinationButton()}) {
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(page.popup(), nullptr);
    }
    // Gateway fields take only what can become a dotted address.
    type(page.sourceField(), QStringLiteral("10.a1.2.3x/"));
    EXPECT_EQ(page.sourceField()->text(), QStringLiteral("10.1.2.3"));
    EXPECT_EQ(page.pictureOf(page.sourceMarker()), QStringLiteral(":/Images/ok.png"));

    // The traffic pop-ups.
    const struct {
        QPushButton* button;
        Page::Popup which;
        QPoint at;
    } traffic[] = {{page.sourceTrafficButton(), Page::Popup::SourceTraffic, {50, 20}},
                   {page.destinationTrafficButton(), Page::Popup::DestinationTraffic, {380, 20}}};
    for (const auto& t : traffic) {
        QTest::mouseClick(t.button, Qt::LeftButton);
        EXPECT_EQ(page.openPopup(), t.which);
        ASSERT_NE(page.popup(), nullptr);
        EXPECT_EQ(page.popup()->pos(), t.at);
        ASSERT_EQ(page.popup()->model()->rowCount(), 2);
        EXPECT_EQ(page.popup()->model()->data(page.popup()->model()->index(0, 0), PopupMenuModel::IdRole).toString(),
                  QStringLiteral("2"));
        EXPECT_EQ(page.popup()->model()->data(page.popup()->model()->index(1, 0), PopupMenuModel::ToolTipRole).toString(),
                  QStringLiteral("Network"));
    }
    clickEntry(page.popup(), 0, 2);
    EXPECT_EQ(page.getDestinationTrafficType(), 2);
    EXPECT_EQ(page.getDestinationEndType(), 0) << "the gateway stays the end";
    EXPECT_FALSE(page.destinationTrafficField()->isHidden());
    EXPECT_EQ(page.destinationTrafficExample()->text(), QStringLiteral("Example: 10.15.0.1"));
    EXPECT_FALSE(page.destinationTrafficInfo()->isHidden());
    EXPECT_EQ(page.destinationTrafficButton()->size(), QSize(70, 64));
    p.end(0, 3, QStringLiteral("10.15.0.0/16"));
    EXPECT_EQ(page.sourceTrafficExample()->text(), QStringLiteral("Example: 10.15.0.0/16 or 10.15.0.1-10.15.0.8"));
    EXPECT_EQ(page.getSourceTrafficValue(), QStringLiteral("168755200/16"));
    EXPECT_EQ(page.pictureOf(page.sourceTrafficMarker()), QStringLiteral(":/Images/ok.png"));
    EXPECT_EQ(page.getSourceEndValue(), QStringLiteral("167838211")) << "the gateway's number";
}

TEST(TunnelEnds, ARebuildKeepsChoicesAndDropsTypedText) {
    TunnelPage p;
    Page& page = *p.page;
    p.end(0, 2, QStringLiteral("10.0.0.5"));
    p.end(1, 3, QStringLiteral("10.1.0.0/16"));
    p.direction(1);
    QPointer<QWidget> old(page.container());
    page.setGatewayMode(Page::kHostToHost);
    EXPECT_TRUE(old.isNull()) << "the old container is deleted at once";
    EXPECT_EQ(page.getSourceEndType(), 2);
    EXPECT_EQ(page.getDestinationEndType(), 3);
    EXPECT_EQ(page.getDirection(), 1);
    EXPECT_EQ(page.pictureOf(page.sourceButton()), kQuestion);
    EXPECT_EQ(page.sourceField()->text(), QString());
    EXPECT_TRUE(page.sourceField()->isHidden());

    page.setGatewayMode(Page::kGatewayLayout);
    EXPECT_EQ(page.getSourceEndType(), 0);
    EXPECT_EQ(page.getDestinationEndType(), 0);
    EXPECT_EQ(page.getDirection(), 4);
}

TEST(TunnelEnds, StoredPolicies) {
    TunnelPage p(Page::kEditorTab);
    Page& page = *p.page;
    page.loadPolicyEnds(1, 0, QStringLiteral("Any User"), 2, QStringLiteral("10.0.0.5"), 7, 951, 0, QString(), 0,
                        QString());
    EXPECT_EQ(page.getSourceEndType(), 0);
    EXPECT_TRUE(page.sourceField()->isHidden());
    EXPECT_TRUE(page.sourceMarker()->isHidden());
    EXPECT_EQ(page.getSourceEndValue(), QStringLiteral("UseRs:AnY"));
    EXPECT_EQ(page.destinationField()->text(), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(page.getDestinationEndValue(), QStringLiteral("167772165"));
    EXPECT_EQ(page.getDirection(), 7);
    EXPECT_EQ(page.pictureOf(page.directionButton()), QStringLiteral(":/Images/ArrowGreenRight.png"));
    EXPECT_EQ(page.directionButton()->size(), QSize(128, 64));
    EXPECT_TRUE(page.directionHint()->isHidden());

    // The Tunnel ID: shown, not changed by loading, changed by a key.
    EXPECT_FALSE(page.tunnelIdField()->isHidden());
    EXPECT_EQ(page.tunnelIdField()->text(), QStringLiteral("951"));
    EXPECT_EQ(page.tunnelIdField()->toolTip(), QStringLiteral("Tunnel ID: 951"));
    EXPECT_EQ(page.getTunnelId(), 951);
    EXPECT_FALSE(page.isTunnelIdChanged());
    page.tunnelIdField()->setFocus();
    page.tunnelIdField()->end(false);
    QTest::keyClick(page.tunnelIdField(), Qt::Key_Backspace);
    QTest::keyClick(page.tunnelIdField(), Qt::Key_3);
    EXPECT_TRUE(page.isTunnelIdChanged());
    EXPECT_EQ(page.getTunnelId(), 953);

    // A user end by name, an any-network end; Tunnel ID 0 leaves the field
    // hidden and empty; the rebuild clears the changed flag.
    page.loadPolicyEnds(1, 4, QStringLiteral("Any"), 0, QStringLiteral("alice"), 1, 0, 0, QString(), 0, QString());
    EXPECT_FALSE(page.isTunnelIdChanged());
    EXPECT_TRUE(page.sourceField()->isHidden());
    EXPECT_TRUE(page.sourceMarker()->isHidden());
    EXPECT_TRUE(page.sourceInfo()->isHidden());
    EXPECT_EQ(page.getSourceEndValue(), QString());
    EXPECT_EQ(page.destinationField()->text(), QStringLiteral("alice"));
    EXPECT_TRUE(page.destinationField()->isReadOnly());
    EXPECT_FALSE(page.destinationField()->isHidden());
    EXPECT_TRUE(page.tunnelIdField()->isHidden());
    EXPECT_EQ(page.tunnelIdField()->text(), QString());
    EXPECT_EQ(page.getTunnelId(), 0);

    // A subnet-to-subnet policy.
    page.loadPolicyEnds(2, 3, QStringLiteral("10.1.0.0/16"), 2, QStringLiteral("10.2.0.5"), 4, 952, 0,
                        QStringLiteral("192.0.2.1"), 0, QStringLiteral("198.51.100.7"));
    EXPECT_EQ(page.gatewayMode(), Page::kGatewayLayout);
    EXPECT_EQ(page.sourceField()->text(), QStringLiteral("192.0.2.1"));
    EXPECT_EQ(page.destinationField()->text(), QStringLiteral("198.51.100.7"));
    EXPECT_EQ(page.getSourceTrafficType(), 3);
    EXPECT_EQ(page.getDestinationTrafficType(), 2);
    EXPECT_EQ(page.getSourceTrafficValue(), QStringLiteral("167837696/16"));
    EXPECT_EQ(page.getDestinationTrafficValue(), QStringLiteral("167903237"));
    EXPECT_EQ(page.getSourceEndValue(), QStringLiteral("3221225985"));
    EXPECT_EQ(page.getDirection(), 4);
    EXPECT_EQ(page.getTunnelId(), 952);
    EXPECT_FALSE(page.isTunnelIdChanged());
}

TEST(TunnelEnds, RecordForms) {
    const struct {
        std::uint16_t kind;
        const char* text;
        const char* record;
    } cases[] = {
        {3, "192.168.0.0/24", "3232235520/24"},
        {3, "192.168.0.2-192.168.0.12", "3232235522-3232235532"},
        {3, "10.0.0.2", "167772162"},
        {2, "192.168.0.230", "3232235750"},
        {2, "010.000.000.001", "167772161"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Page::addressRecordForm(c.kind, QString::fromLatin1(c.text)), QString::fromLatin1(c.record)) << c.text;
}

// One row per refusal of the page check, and the rows that pass.
TEST(TunnelEnds, PageCheck) {
    const QString combination = QStringLiteral("The selected combination of tunnel ends and direction is not supported.");
    const QString values = QStringLiteral("Please fill the required tunnel end values.");
    const QString value = QStringLiteral("Please fill the required tunnel end value.");
    const QString badHost = QStringLiteral("The specified IP address is invalid.");
    const QString badNetwork = QStringLiteral("The specified network address is invalid.");
    using Setup = std::function<void(TunnelPage&)>;
    auto hosts = [](const char* source, const char* destination, std::uint16_t direction = 4) -> Setup {
        return [=](TunnelPage& p) {
            p.end(0, 2, QString::fromLatin1(source));
            p.end(1, 2, QString::fromLatin1(destination));
            if (direction <= 8) p.direction(direction);
        };
    };
    auto networkToHost = [](const char* network) -> Setup {
        return [=](TunnelPage& p) {
            p.end(0, 3, QString::fromLatin1(network));
            p.end(1, 2, QStringLiteral("10.9.9.9"));
            p.direction(4);
        };
    };
    auto stored = [](std::uint16_t k1, const char* v1, std::uint16_t k2, const char* v2, std::uint16_t d) -> Setup {
        return [=](TunnelPage& p) {
            p.page->loadPolicyEnds(1, k1, QString::fromLatin1(v1), k2, QString::fromLatin1(v2), d, 951, 0, QString(), 0,
                                   QString());
        };
    };
    auto gateway = [](const char* g1, const char* g2, std::uint16_t t1, const char* v1, std::uint16_t t2,
                      const char* v2) -> Setup {
        return [=](TunnelPage& p) {
            p.page->setGatewayMode(Page::kGatewayLayout);
            type(p.page->sourceField(), QString::fromLatin1(g1));
            type(p.page->destinationField(), QString::fromLatin1(g2));
            if (t1 != 0) p.end(0, t1, QString::fromLatin1(v1));
            if (t2 != 0) p.end(1, t2, QString::fromLatin1(v2));
        };
    };
    struct Row {
        const char* what;
        Setup setup;
        QStringList messages;  // empty: passes
        int editMode = Page::kWizardPage;
    };
    const Row rows[] = {
        {"both ends any user, first of all", stored(0, "UseRs:AnY", 0, "UseRs:AnY", 0xFFFF),
         {QStringLiteral("'Any User' can be selected only for one side of a tunnel.")}},
        {"fields showing Any User do not count", stored(0, "Any User", 0, "Any User", 4), {combination}},
        {"nothing chosen", [](TunnelPage&) {}, {QStringLiteral("Please specify tunnel ends and direction.")}},
        {"no destination", [](TunnelPage& p) { p.end(0, 2, QStringLiteral("10.0.0.5")); }, {values}},
        {"no direction", hosts("10.0.0.5", "10.0.0.6", 0xFFFF), {QStringLiteral("Please specify direction.(Step2)")}},
        {"empty source host", [](TunnelPage& p) { p.end(0, 2); }, {value}},
        {"empty destination host", [](TunnelPage& p) { p.end(0, 0); p.end(1, 2); }, {values}},
        {"empty source network", [](TunnelPage& p) { p.end(0, 3); }, {value}},
        {"empty destination network", [](TunnelPage& p) { p.end(0, 0); p.end(1, 3); }, {value}},
        {"empty source group", stored(1, "", 2, "10.0.0.5", 4), {values}},
        {"empty destination group", stored(2, "10.0.0.5", 1, "", 4), {value}},
        {"Me to a host", [](TunnelPage& p) { p.end(0, 0); p.end(1, 2, QStringLiteral("10.0.0.5")); p.direction(7); }, {}},
        {"a named user to a network", stored(0, "alice", 3, "10.0.0.0/8", 1), {}},
        {"host ending in 0", hosts("10.0.0.0", "10.0.0.6"), {badHost}},
        {"host ending in 255", hosts("10.0.0.6", "10.0.0.255"), {badHost}},
        {"host starting with 0", hosts("0.1.2.3", "10.0.0.6"), {badHost}},
        {"range backwards", networkToHost("192.168.0.12-192.168.0.2"), {badNetwork}},
        {"range of one", networkToHost("192.168.0.2-192.168.0.2"), {badNetwork}},
        {"range ending in 255", networkToHost("10.0.0.1-10.0.0.255"), {badNetwork}},
        {"subnet with host bits", networkToHost("192.168.0.1/24"), {badNetwork}},
        {"subnet /0", networkToHost("192.168.0.0/0"), {badNetwork}},
        {"subnet /32", networkToHost("192.168.0.0/32"), {badNetwork}},
        {"subnet starting with 0", networkToHost("0.0.0.0/1"), {badNetwork}},
        {"single address as network", networkToHost("10.0.0.2"), {badNetwork}},
        {"subnet", networkToHost("192.168.0.0/24"), {}},
        {"range", networkToHost("192.168.0.2-192.168.0.12"), {}},
        {"equal hosts", hosts("10.0.0.5", "10.0.0.5"), {combination}},
        {"equal hosts written apart", hosts("10.0.0.5", "010.0.0.005"), {combination}},
        {"stored group", stored(1, "staff", 2, "10.0.0.5", 4), {combination}},
        {"stored any end", stored(2, "10.0.0.5", 4, "Any", 4), {combination}},
        {"gateway not an address", gateway("10.1", "10.0.0.2", 2, "10.1.1.1", 2, "10.2.2.2"),
         {QStringLiteral("The specified user does not exist.")}},
        {"empty gateway", gateway("", "10.0.0.2", 2, "10.1.1.1", 2, "10.2.2.2"), {values}},
        {"no traffic type", gateway("10.0.0.1", "10.0.0.2", 0, "", 0, ""), {QStringLiteral("Please specify traffic type.")}},
        {"empty host traffic", gateway("10.0.0.1", "10.0.0.2", 2, "", 2, "10.2.2.2"),
         {QStringLiteral("Please fill the required traffic end values.")}},
        {"empty network traffic", gateway("10.0.0.1", "10.0.0.2", 2, "10.1.1.1", 3, ""),
         {QStringLiteral("Please fill the required traffic end value.")}},
        {"traffic host ending in 255", gateway("10.0.0.1", "10.0.0.2", 2, "10.1.1.255", 2, "10.2.2.2"), {badHost}},
        {"equal traffic", gateway("10.0.0.1", "10.0.0.2", 3, "10.1.0.0/16", 3, "10.1.0.0/16"), {combination}},
        {"gateways", gateway("10.0.0.1", "10.0.0.2", 3, "10.1.0.0/16", 2, "10.2.2.2"), {}},
        {"editor, empty Tunnel ID",
         [](TunnelPage& p) {
             p.page->loadPolicyEnds(1, 0, QStringLiteral("Me"), 2, QStringLiteral("10.0.0.5"), 4, 951, 0, QString(), 0,
                                    QString());
             p.page->tunnelIdField()->clear();
         },
         {QStringLiteral("Please fill the required tunnel ID values.")}, Page::kEditorTab},
        {"editor, equal ends and no Tunnel ID",
         [=](TunnelPage& p) {
             stored(2, "10.0.0.5", 2, "10.0.0.5", 4)(p);
             p.page->tunnelIdField()->clear();
         },
         {combination, QStringLiteral("Please fill the required tunnel ID values.")}, Page::kEditorTab},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TunnelPage p(row.editMode);
        row.setup(p);
        ScriptedNotifier notes;
        EXPECT_EQ(p.page->checkPage(), row.messages.isEmpty());
        QStringList shown;
        for (const auto& m : notes.messages()) {
            EXPECT_EQ(m.message.title, QStringLiteral("Error"));
            EXPECT_EQ(m.message.kind, ui::MessageKind::Critical);
            shown << m.message.text;
        }
        EXPECT_EQ(shown, row.messages);
        if (!row.messages.isEmpty()) continue;
        // What passes survives the token's reader (the ends a user can make:
        // not the stored user names, which only a stored policy brings).
        Page& page = *p.page;
        if (page.gatewayMode() == Page::kGatewayLayout) {
            EXPECT_TRUE(policy::TokenPolicyDb::isValidEndPoint(page.getSourceTrafficValue().toStdString(),
                                                               page.getSourceTrafficType()));
            EXPECT_TRUE(policy::TokenPolicyDb::isValidEndPoint(page.getDestinationTrafficValue().toStdString(),
                                                               page.getDestinationTrafficType()));
            continue;
        }
        for (auto [kind, record] : {std::pair{page.getSourceEndType(), page.getSourceEndValue()},
                                    std::pair{page.getDestinationEndType(), page.getDestinationEndValue()}}) {
            if (kind == 0 && record != QLatin1String("Me")) continue;
            EXPECT_TRUE(policy::TokenPolicyDb::isValidEndPoint(record.toStdString(), kind)) << record.toStdString();
        }
    }
}

}  // namespace
}  // namespace corvan::policy_editor
