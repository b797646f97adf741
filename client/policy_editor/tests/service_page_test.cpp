// The service page in its page frame: the built-in services, the added
// service, the selected record, stored services, the messages, the firewall
// checks; and the firewall service row below it.
#include "client/policy_editor/pages/service_page.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>

#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/policy_editor/pages/firewall_end_chooser.h"
#include "client/policy_editor/pages/firewall_service_row.h"
#include "client/policy_editor/pages/new_service_dialog.h"
#include "client/policy_editor/pictures/editor_pictures.h"
#include "client/policy_editor/pictures/policy_schema_creator.h"
#include "client/ui/testbench/testbench.h"

namespace corvan::policy_editor {
namespace {

using Chooser = SelectionFirewallLayout;
using ui::testbench::ScriptedNotifier;

constexpr std::uint16_t kNone = 0xFFFF;

policy::PolicySrvStruct service(std::int32_t id, const char16_t* name, const char* protocol,
                                const char* source, const char* destination, std::int32_t flag = 0) {
    policy::PolicySrvStruct s;
    s.set(id, name, protocol, source, destination, flag);
    return s;
}

bool showsPicture(const QIcon& icon, const QString& name) {
    return icon.pixmap(48, 48).toImage() == QIcon(imagePath(name)).pixmap(48, 48).toImage();
}

// The page in its frame inside a window; the window is the parent widget
// the firewall editor would give.
struct Page {
    Page(int pageKind, int chooserMode) {
        window.resize(700, 600);
        page = new ServiceTypeLayout(pageKind, chooserMode,
                                     pageKind == 3 && chooserMode == 1 ? &window : nullptr);
        frame = new PolicyPageCreator(page, page->getTitle(), QString());
        frame->setParent(&window);
        frame->setGeometry(0, 0, 700, 600);
        window.show();
    }
    ~Page() {
        page->closeOpenedPopups();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QStringList texts() const {
        QStringList list;
        for (int i = 0; i < page->serviceList()->count(); ++i) list << page->serviceList()->item(i)->text();
        return list;
    }
    QString current() const {
        const QListWidgetItem* item = page->serviceList()->currentItem();
        return item != nullptr ? item->text() : QString();
    }
    void select(const QString& text) {
        const auto items = page->serviceList()->findItems(text, Qt::MatchExactly);
        ASSERT_EQ(items.size(), 1) << text.toStdString();
        page->serviceList()->setCurrentItem(items[0]);
    }

    QWidget window;
    ServiceTypeLayout* page;
    PolicyPageCreator* frame;
};

const QStringList kBuiltInNames = {"ANY", "ICMP",   "HTTP", "HTTPS", "RDP",
                                   "DNS", "MS-SQL", "SSH",  "VNC",   "SYSLOG"};

void expectMessage(const ScriptedNotifier& notes, int index, const char* title, const char* text,
                   ui::MessageKind kind) {
    ASSERT_GT(notes.messages().size(), index);
    const ui::Message& m = notes.messages()[index].message;
    EXPECT_EQ(m.title, QString::fromLatin1(title));
    EXPECT_EQ(m.text, QString::fromLatin1(text));
    EXPECT_EQ(m.kind, kind);
}

// Runs `trigger`, which opens the page's dialog modally, and `inside` once
// the dialog's loop runs; the dialog is closed afterwards in any case.
void whileDialogOpen(ServiceTypeLayout* page, const std::function<void()>& trigger,
                     const std::function<void(DlgAddNewService*)>& inside) {
    bool ran = false;
    QTimer::singleShot(0, page, [&] {
        ran = true;
        DlgAddNewService* dialog = page->lastDialog();
        EXPECT_NE(dialog, nullptr);
        if (dialog == nullptr) return;
        EXPECT_EQ(QApplication::activeModalWidget(), dialog);
        inside(dialog);
        if (dialog->isVisible()) dialog->close();
    });
    trigger();
    EXPECT_TRUE(ran);
}

TEST(ServicePage, FreshPageListsTheBuiltInServicesWithAnyCurrent) {
    Page p(1, 0);
    QListWidget* list = p.page->serviceList();
    EXPECT_EQ(p.texts(), kBuiltInNames);
    const char* const pictures[] = {"/AnyService.png", "/Ping.png", "/HTTP.png", "/HTTPS.png", "/RDP.png",
                                    "/DnsService.png", "/SQL.png",  "/SSH.png",  "/VNC.png",   "/Syslog.png"};
    for (int i = 0; i < list->count(); ++i) {
        EXPECT_EQ(list->item(i)->data(Qt::UserRole).toInt(), 10 + i);
        EXPECT_EQ(list->item(i)->toolTip(), list->item(i)->text());
        EXPECT_TRUE(showsPicture(list->item(i)->icon(), QString::fromLatin1(pictures[i]))) << i;
    }
    const QList<policy::PolicySrvStruct> builtIn = ServiceTypeLayout::builtInServices();
    ASSERT_EQ(builtIn.size(), 10);
    EXPECT_EQ(builtIn[3], service(13, u"HTTPS", "TCP", "0", "443", 4));
    EXPECT_EQ(builtIn[5], service(15, u"DNS", "UDP", "0", "53", 6));
    EXPECT_EQ(builtIn[9], service(19, u"SYSLOG", "UDP", "0", "514", 10));

    EXPECT_EQ(p.current(), QStringLiteral("ANY"));
    EXPECT_TRUE(list->currentItem()->isSelected());
    EXPECT_EQ(p.page->getSelectedService(), service(10, u"ANY", "", "0", "0", 1));
    EXPECT_TRUE(p.page->checkServiceSelected());

    EXPECT_EQ(list->viewMode(), QListView::IconMode);
    EXPECT_EQ(list->iconSize(), QSize(48, 48));
    // 81 x 80 at the least, wide enough for every name.
    EXPECT_EQ(list->gridSize().height(), 80);
    EXPECT_GE(list->gridSize().width(), 81);
    for (int i = 0; i < list->count(); ++i)
        EXPECT_LT(list->fontMetrics().horizontalAdvance(list->item(i)->text()), list->gridSize().width())
            << list->item(i)->text().toStdString();
    EXPECT_EQ(list->movement(), QListView::Static);
    EXPECT_EQ(list->contextMenuPolicy(), Qt::ActionsContextMenu);
    ASSERT_EQ(list->actions().size(), 1);
    EXPECT_EQ(list->actions()[0]->text(), QStringLiteral("Add..."));
    EXPECT_EQ(p.page->editAction()->text(), QStringLiteral("&Edit..."));
    EXPECT_EQ(p.page->deleteAction()->text(), QStringLiteral("&Delete"));
    EXPECT_TRUE(p.page->addButton()->text().isEmpty());
    EXPECT_EQ(p.page->serviceRow(), nullptr);
}

TEST(ServicePage, TitleFollowsThePageKind) {
    const QString tunnel = QStringLiteral("Which type of service do you want to use in this tunnel?");
    const QString firewall = QStringLiteral("Which type of service do you want to use in this firewall?");
    const std::pair<int, QString> cases[] = {{0, firewall}, {1, tunnel}, {2, tunnel}, {3, firewall}};
    for (const auto& [kind, title] : cases) {
        Page p(kind, 0);
        EXPECT_EQ(p.page->getTitle(), title) << kind;
        EXPECT_EQ(p.page->serviceRow() != nullptr, kind == 3) << kind;
    }
}

TEST(ServicePage, AddedServiceReplacesThePreviousAndIsCurrent) {
    ScriptedNotifier notes;
    Page p(0, 0);
    const struct {
        std::function<void()> trigger;
        const char* protocol;
        const char* port;
        QString name;
    } adds[] = {
        {[&] { p.page->addButton()->click(); }, "TCP", "8080", QStringLiteral("TCP:8080")},
        {[&] { p.page->addAction()->trigger(); }, "ESP", "", QStringLiteral("ESP")},
    };
    for (const auto& add : adds) {
        whileDialogOpen(p.page, add.trigger, [&](DlgAddNewService* dialog) {
            dialog->protocolCombo()->setCurrentText(QString::fromLatin1(add.protocol));
            dialog->destinationPortEdit()->setText(QString::fromLatin1(add.port));
            dialog->sourcePortEdit()->setText(QString::fromLatin1(*add.port ? "0" : ""));
            dialog->okButton()->click();
        });
        EXPECT_EQ(p.texts(), kBuiltInNames + QStringList{add.name});
        EXPECT_EQ(p.current(), add.name);
        EXPECT_TRUE(
            showsPicture(p.page->serviceList()->currentItem()->icon(), QStringLiteral("/CustomService.png")));
        EXPECT_EQ(p.page->getSelectedService().id, 2);
    }
    EXPECT_EQ(p.page->getSelectedService(), service(2, u"ESP", "ESP", "", ""));
    EXPECT_TRUE(notes.messages().isEmpty());
}

TEST(ServicePage, SelectedServiceFollowsTheCurrentItem) {
    ScriptedNotifier notes;
    Page p(1, 0);
    p.select(QStringLiteral("SSH"));
    // Deselected but still current: the record is still handed out, while
    // the wizard's check refuses.
    p.page->serviceList()->currentItem()->setSelected(false);
    EXPECT_EQ(p.page->getSelectedService(), service(17, u"SSH", "TCP", "0", "22", 8));
    EXPECT_FALSE(p.page->checkServiceSelected());
    expectMessage(notes, 0, "Error", "Please select a service.", ui::MessageKind::Critical);

    // A stored service with a built-in's id (a stored policy's service
    // carries the policy's id): each item hands out its own record.
    p.page->showSavedServices(service(13, u"TCP:8443", "TCP", "0", "8443"));
    EXPECT_EQ(p.current(), QStringLiteral("TCP:8443"));
    EXPECT_EQ(p.page->getSelectedService(), service(13, u"TCP:8443", "TCP", "0", "8443"));
    p.select(QStringLiteral("HTTPS"));
    EXPECT_EQ(p.page->getSelectedService(), service(13, u"HTTPS", "TCP", "0", "443", 4));
    p.select(QStringLiteral("TCP:8443"));
    EXPECT_EQ(p.page->getSelectedService(), service(13, u"TCP:8443", "TCP", "0", "8443"));

    // No current item at all: a zeroed record.
    p.page->serviceList()->setCurrentItem(nullptr);
    EXPECT_EQ(p.page->getSelectedService(), policy::PolicySrvStruct{});
}

TEST(ServicePage, StoredServiceShownByItsDisplayName) {
    Page p(0, 0);
    p.page->setService(service(7, u"TCP:443", "TCP", "0", "443"), kNone, QString(), kNone, QString(), kNone);
    EXPECT_EQ(p.texts(), kBuiltInNames);
    EXPECT_EQ(p.current(), QStringLiteral("HTTPS"));
    EXPECT_EQ(p.page->serviceList()->selectedItems().size(), 1);
    EXPECT_TRUE(p.page->serviceList()->currentItem()->isSelected());

    p.page->setService(service(7, u"TCP:8080", "TCP", "0", "8080"), kNone, QString(), kNone, QString(),
                       kNone);
    EXPECT_EQ(p.texts(), kBuiltInNames + QStringList{"TCP:8080"});
    EXPECT_EQ(p.current(), QStringLiteral("TCP:8080"));
    EXPECT_TRUE(
        showsPicture(p.page->serviceList()->currentItem()->icon(), QStringLiteral("/CustomService.png")));
    EXPECT_EQ(p.page->getSelectedService(), service(7, u"TCP:8080", "TCP", "0", "8080"));

    // Showing it again adds nothing.
    p.select(QStringLiteral("ANY"));
    p.page->setService(service(7, u"TCP:8080", "TCP", "0", "8080"), kNone, QString(), kNone, QString(),
                       kNone);
    EXPECT_EQ(p.texts().size(), 11);
    EXPECT_EQ(p.current(), QStringLiteral("TCP:8080"));
}

TEST(ServicePage, EditAndDeleteMessages) {
    ScriptedNotifier notes;
    Page p(0, 0);
    int expected = 0;

    p.select(QStringLiteral("HTTP"));
    p.page->editAction()->trigger();
    expectMessage(notes, expected++, "Info", "You can't edit this item.", ui::MessageKind::Critical);
    p.page->deleteAction()->trigger();
    expectMessage(notes, expected++, "Info", "You can't delete this item.", ui::MessageKind::Critical);
    p.page->serviceList()->clearSelection();
    p.page->deleteAction()->trigger();
    expectMessage(notes, expected++, "Error", "Please select an item.", ui::MessageKind::Critical);

    // The added service: editing has nothing to load from.
    p.page->showSavedServices(service(2, u"TCP:8080", "TCP", "0", "8080"));
    p.page->editAction()->trigger();
    expectMessage(notes, expected++, "Error", "Error on Loading protocols info:\n",
                  ui::MessageKind::Critical);
    EXPECT_FALSE(p.page->lastDialog()->isVisible());

    // Deleting asks; No leaves everything, Yes reports the missing store.
    notes.answerNext(QMessageBox::No);
    p.page->deleteAction()->trigger();
    expectMessage(notes, expected++, "Sure?", "Are you sure to delete this service?",
                  ui::MessageKind::Question);
    EXPECT_EQ(notes.messages().size(), expected);
    notes.answerNext(QMessageBox::Yes);
    p.page->deleteAction()->trigger();
    expectMessage(notes, expected++, "Sure?", "Are you sure to delete this service?",
                  ui::MessageKind::Question);
    EXPECT_EQ(notes.messages()[expected - 1].message.buttons, QMessageBox::Yes | QMessageBox::No);
    expectMessage(notes, expected++, "Error", "Error on deleting protocol :\n", ui::MessageKind::Critical);
    EXPECT_EQ(notes.messages().size(), expected);
    EXPECT_EQ(p.texts().size(), 11);
}

// --- The firewall editor's service tab: the row with its three choosers ---

// Shows an end in a chooser as the user picks it: the picture, then the
// address typed.
void choose(Chooser* chooser, std::uint16_t kind, const QString& text) {
    chooser->getFirewallPicAddress(QString::number(kind), Chooser::pictureOf(Chooser::kSourceVariant, kind));
    if (kind == Chooser::kHostEnd || kind == Chooser::kNetworkEnd) {
        chooser->addressEdit()->setFocus();
        QTest::keyClicks(chooser->addressEdit(), text);
    }
}

TEST(FirewallServiceRow, StoredEndsAndTheCurrentService) {
    Page p(3, 1);
    EditServiceLayout* row = p.page->serviceRow();
    ASSERT_NE(row, nullptr);
    ASSERT_NE(row->sourceChooser(), nullptr);
    EXPECT_EQ(row->pictureLabel(), nullptr);
    EXPECT_EQ(row->sourceChooser()->variant(), Chooser::kSourceVariant);
    EXPECT_EQ(row->directionChooser()->variant(), Chooser::kDirectionVariant);
    EXPECT_EQ(row->destinationChooser()->variant(), Chooser::kDestinationVariant);
    for (Chooser* c : {row->sourceChooser(), row->directionChooser(), row->destinationChooser()})
        EXPECT_EQ(c->positionType(), Chooser::kAboveButton);
    EXPECT_EQ(row->directionChooser()->hintLabel()->text(), QStringLiteral("ANY"));

    p.page->setService(service(40, u"TCP:22", "TCP", "0", "22"), Chooser::kHostEnd,
                       QStringLiteral("10.0.0.1"), Chooser::kAnyEnd, QString(), 1);
    EXPECT_EQ(p.current(), QStringLiteral("SSH"));
    EXPECT_EQ(p.page->getSourceType(), Chooser::kHostEnd);
    EXPECT_EQ(p.page->getDestinationType(), Chooser::kAnyEnd);
    EXPECT_EQ(p.page->getDirectionType(), 1);
    EXPECT_EQ(p.page->getSourceValue(), QString::number(0x0A000001u));  // record form
    EXPECT_EQ(p.page->getDestinationValue(), QString());
    EXPECT_EQ(row->directionChooser()->hintLabel()->text(), QStringLiteral("SSH"));
    EXPECT_TRUE(row->isComplete());

    // Another service: only the direction chooser's hint changes.
    p.select(QStringLiteral("VNC"));
    EXPECT_EQ(row->directionChooser()->hintLabel()->text(), QStringLiteral("VNC"));
    EXPECT_EQ(p.page->getPictureServiceName(), QStringLiteral("VNC"));
    EXPECT_EQ(p.page->getSourceType(), Chooser::kHostEnd);
    EXPECT_EQ(p.page->getSourceValue(), QString::number(0x0A000001u));
    EXPECT_EQ(p.page->getDestinationType(), Chooser::kAnyEnd);
    EXPECT_EQ(p.page->getDirectionType(), 1);
}

TEST(FirewallServiceRow, CompleteOnlyWithBothEndsValid) {
    Page p(3, 1);
    EditServiceLayout* row = p.page->serviceRow();
    EXPECT_FALSE(row->isComplete());
    choose(row->sourceChooser(), Chooser::kHostEnd, QStringLiteral("192.168.1.7"));
    EXPECT_FALSE(row->isComplete());
    choose(row->destinationChooser(), Chooser::kNetworkEnd, QStringLiteral("10.1.0.0/"));
    EXPECT_FALSE(row->isComplete());
    QTest::keyClicks(row->destinationChooser()->addressEdit(), QStringLiteral("16"));
    EXPECT_TRUE(row->isComplete());  // the direction chooser always counts as valid
    EXPECT_EQ(row->getDirectionType(), kNone);
}

TEST(FirewallServiceRow, OpeningOnePopupClosesTheOthers) {
    Page p(3, 1);
    EditServiceLayout* row = p.page->serviceRow();
    Chooser* source = row->sourceChooser();
    Chooser* direction = row->directionChooser();
    Chooser* destination = row->destinationChooser();

    source->qmlFirewallInitilize();
    ASSERT_NE(source->popup(), nullptr);
    destination->qmlFirewallInitilize();
    EXPECT_EQ(source->popup(), nullptr);
    ASSERT_NE(destination->popup(), nullptr);
    EXPECT_EQ(destination->popup()->parentWidget(), &p.window);
    direction->qmlFirewalDiectionlInitilize();
    EXPECT_EQ(destination->popup(), nullptr);
    EXPECT_NE(direction->popup(), nullptr);
    source->qmlFirewallInitilize();
    EXPECT_EQ(direction->popup(), nullptr);
    EXPECT_NE(source->popup(), nullptr);

    // The page forwards its own close to all three.
    p.page->closeOpenedPopups();
    EXPECT_EQ(source->popup(), nullptr);
}

TEST(FirewallServiceRow, EditorCheckTable) {
    struct Case {
        const char* what;
        std::uint16_t sourceKind;
        const char* source;
        std::uint16_t destinationKind;
        const char* destination;
        const char* message;  // null: allowed
    };
    const char* const refused = "You can not allow to select this combination.";
    const char* const incomplete = "Please enter the correct value.";
    const Case cases[] = {
        {"group source", Chooser::kGroupEnd, "Admins", Chooser::kAnyEnd, "", refused},
        {"group source, host", Chooser::kGroupEnd, "Admins", Chooser::kHostEnd, "10.0.0.2", refused},
        {"same host twice", Chooser::kHostEnd, "10.0.0.1", Chooser::kHostEnd, "10.0.0.1", refused},
        {"same network twice", Chooser::kNetworkEnd, "10.1.0.0/16", Chooser::kNetworkEnd, "10.1.0.0/16",
         refused},
        {"two any ends", Chooser::kAnyEnd, "", Chooser::kAnyEnd, "", nullptr},
        {"two hosts", Chooser::kHostEnd, "10.0.0.1", Chooser::kHostEnd, "10.0.0.2", nullptr},
        {"user and network", Chooser::kUserEnd, "", Chooser::kNetworkEnd, "10.1.0.0/16", nullptr},
        {"no destination", Chooser::kHostEnd, "10.0.0.1", kNone, "", incomplete},
        {"empty host", Chooser::kHostEnd, "", Chooser::kAnyEnd, "", incomplete},
        {"broadcast host", Chooser::kHostEnd, "10.0.0.255", Chooser::kAnyEnd, "", incomplete},
    };
    for (const Case& c : cases) {
        ScriptedNotifier notes;
        Page p(3, 1);
        EditServiceLayout* row = p.page->serviceRow();
        for (auto [chooser, kind, text] :
             {std::tuple{row->sourceChooser(), c.sourceKind, c.source},
              std::tuple{row->destinationChooser(), c.destinationKind, c.destination}}) {
            if (kind == kNone) continue;
            if (kind == Chooser::kGroupEnd)
                chooser->setEndPoint(kind, QString::fromLatin1(text));  // only a stored end is a group
            else
                choose(chooser, kind, QString::fromLatin1(text));
        }
        EXPECT_EQ(p.page->checkFirewallService(), c.message == nullptr) << c.what;
        if (c.message == nullptr) {
            EXPECT_TRUE(notes.messages().isEmpty()) << c.what;
            continue;
        }
        ASSERT_EQ(notes.messages().size(), 1) << c.what;
        expectMessage(notes, 0, "Error", c.message, ui::MessageKind::Critical);
    }
}

// --- The firewall wizard's service page: the row's picture ---

TEST(FirewallServiceRow, WizardPictureShowsTheEndsAndTheService) {
    Page p(3, 0);
    EditServiceLayout* row = p.page->serviceRow();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->sourceChooser(), nullptr);
    ASSERT_NE(row->pictureLabel(), nullptr);
    auto small = [](std::uint16_t k1, const QString& v1, std::uint16_t k2, const QString& v2,
                    std::uint16_t arrow, const QString& serviceName) {
        return PolicySchemaCreator(0).createSchema(k1, v1, k2, v2, arrow, serviceName, 1, QString(),
                                                   QString());
    };
    // Before the wizard hands the ends on: nothing chosen, the direction -1
    // drawn as 0xFFFF.
    EXPECT_EQ(row->pictureLabel()->text(), small(kNone, QString(), kNone, QString(), 0xFFFF, "ANY"));

    p.select(QStringLiteral("DNS"));
    p.page->setFirewallEnds(Chooser::kHostEnd, QStringLiteral("192.168.0.230"), Chooser::kNetworkEnd,
                            QStringLiteral("10.1.0.0/16"), 3, QStringLiteral("unused"));
    const QString expected = small(Chooser::kHostEnd, QStringLiteral("192.168.0.230"), Chooser::kNetworkEnd,
                                   QStringLiteral("10.1.0.0/16"), 3, QStringLiteral("DNS"));
    EXPECT_EQ(row->pictureLabel()->text(), expected);
    EXPECT_EQ(p.page->getPictureServiceName(), QStringLiteral("DNS"));
    EXPECT_TRUE(row->pictureLabel()->text().contains(QStringLiteral("DNS")));

    // A new service redraws with the same ends.
    p.select(QStringLiteral("RDP"));
    EXPECT_EQ(row->pictureLabel()->text(),
              small(Chooser::kHostEnd, QStringLiteral("192.168.0.230"), Chooser::kNetworkEnd,
                    QStringLiteral("10.1.0.0/16"), 3, QStringLiteral("RDP")));
    EXPECT_EQ(p.page->getPictureServiceName(), QStringLiteral("RDP"));
}

}  // namespace
}  // namespace corvan::policy_editor
