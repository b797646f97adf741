// The new service dialog: its form, the port edits, the record OK hands out,
// the refused OKs and edit mode.
#include "client/policy_editor/pages/new_service_dialog.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <string>

#include "client/ui/testbench/testbench.h"

namespace corvan::policy_editor {
namespace {

using ui::testbench::ScriptedNotifier;

policy::PolicySrvStruct record(const char16_t* name, const char* protocol, const char* source,
                               const char* destination) {
    policy::PolicySrvStruct service;
    service.set(2, name, protocol, source, destination, 0);
    return service;
}

// A shown dialog and every record it emits.
struct DialogFixture {
    DialogFixture() {
        QObject::connect(&dialog, qOverload<policy::PolicySrvStruct>(&DlgAddNewService::newServiceAdded),
                         [this](const policy::PolicySrvStruct& s) { emitted.push_back(s); });
        QObject::connect(&dialog, qOverload<int>(&DlgAddNewService::newServiceAdded),
                         [this](int) { ++others; });
        QObject::connect(&dialog, qOverload<>(&DlgAddNewService::newServiceAdded), [this] { ++others; });
        dialog.show();
    }
    ~DialogFixture() { dialog.close(); }

    void fill(const QString& protocol, const QString& destination, const QString& source) {
        dialog.protocolCombo()->setCurrentText(protocol);
        type(dialog.destinationPortEdit(), destination);
        type(dialog.sourcePortEdit(), source);
    }
    static void type(QLineEdit* edit, const QString& text) {
        edit->clear();
        edit->setFocus();
        QTest::keyClicks(edit, text);
    }

    DlgAddNewService dialog;
    std::vector<policy::PolicySrvStruct> emitted;
    int others = 0;
};

TEST(NewServiceDialog, WindowAndForm) {
    DialogFixture f;
    DlgAddNewService& d = f.dialog;
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Add New Service"));
    EXPECT_EQ(d.size(), QSize(378, 166));
    EXPECT_EQ(d.minimumSize(), QSize(378, 166));
    EXPECT_EQ(d.maximumSize(), QSize(378, 166));
    EXPECT_EQ(d.layout()->contentsMargins(), QMargins(10, 10, 10, 10));
    EXPECT_FALSE(d.windowIcon().isNull());

    EXPECT_EQ(d.nameEdit()->text(), QStringLiteral("Custom Service 1"));
    EXPECT_FALSE(d.nameEdit()->isEnabled());
    EXPECT_EQ(d.nameEdit()->maxLength(), 30);
    QStringList protocols;
    for (int i = 0; i < d.protocolCombo()->count(); ++i) protocols << d.protocolCombo()->itemText(i);
    EXPECT_EQ(protocols, QStringList({"TCP", "UDP", "EGP", "HMP", "XNS_IDP", "ESP", "AH", "RVD", "RAW"}));
    EXPECT_EQ(d.protocolCombo()->currentText(), QStringLiteral("TCP"));
    for (QLineEdit* edit : {d.destinationPortEdit(), d.sourcePortEdit()}) {
        EXPECT_EQ(edit->placeholderText(), QStringLiteral("Example: 80 or 800-900"));
        EXPECT_EQ(edit->maxLength(), 50);
        EXPECT_TRUE(edit->text().isEmpty());
        EXPECT_TRUE(edit->isEnabled());
    }
    EXPECT_EQ(d.okButton()->text(), QStringLiteral("OK"));
    EXPECT_EQ(d.cancelButton()->text(), QStringLiteral("Cancel"));

    // The disabled name edit takes no typing, and never reaches the record.
    DialogFixture::type(d.nameEdit(), QStringLiteral("Mine"));
    EXPECT_EQ(d.nameEdit()->text(), QString());
    d.nameEdit()->setText(QStringLiteral("Mine"));
    f.fill(QStringLiteral("UDP"), QStringLiteral("53"), QStringLiteral("0"));
    d.okButton()->click();
    ASSERT_EQ(f.emitted.size(), 1u);
    EXPECT_EQ(f.emitted[0], record(u"UDP:53", "UDP", "0", "53"));
}

TEST(NewServiceDialog, OkHandsOutTheRecordAndCloses) {
    struct Case {
        const char* protocol;
        const char* destination;
        const char* source;
        policy::PolicySrvStruct expected;
    };
    const Case cases[] = {
        {"TCP", "8080", "1024-2000", record(u"TCP:8080", "TCP", "1024-2000", "8080")},
        {"UDP", "800-", "1024-",
         record(u"UDP:800", "UDP", "1024", "800")},  // an open range is its first port
        {"TCP", "65535", "0-65535", record(u"TCP:65535", "TCP", "0-65535", "65535")},
        {"XNS_IDP", "", "", record(u"XNS_IDP", "XNS_IDP", "", "")},
    };
    for (const Case& c : cases) {
        ScriptedNotifier notes;
        DialogFixture f;
        f.fill(QString::fromLatin1(c.protocol), QString::fromLatin1(c.destination),
               QString::fromLatin1(c.source));
        f.dialog.okButton()->click();
        EXPECT_TRUE(notes.messages().isEmpty()) << c.protocol << " " << c.destination;
        ASSERT_EQ(f.emitted.size(), 1u) << c.destination;
        EXPECT_EQ(f.emitted[0], c.expected) << c.destination;
        EXPECT_EQ(f.emitted[0].id, 2);
        EXPECT_EQ(f.emitted[0].flag, 0);
        EXPECT_EQ(f.others, 0);
        EXPECT_FALSE(f.dialog.isVisible());
    }
}

TEST(NewServiceDialog, ProtocolsWithoutPortsDisableAndEmptyTheEdits) {
    DialogFixture f;
    DlgAddNewService& d = f.dialog;
    DialogFixture::type(d.destinationPortEdit(), QStringLiteral("443"));
    DialogFixture::type(d.sourcePortEdit(), QStringLiteral("1000"));
    d.protocolCombo()->setCurrentText(QStringLiteral("ESP"));
    EXPECT_FALSE(d.destinationPortEdit()->isEnabled());
    EXPECT_FALSE(d.sourcePortEdit()->isEnabled());
    EXPECT_TRUE(d.destinationPortEdit()->text().isEmpty());
    EXPECT_TRUE(d.sourcePortEdit()->text().isEmpty());
    d.protocolCombo()->setCurrentText(QStringLiteral("UDP"));
    EXPECT_TRUE(d.destinationPortEdit()->isEnabled());
    EXPECT_TRUE(d.sourcePortEdit()->isEnabled());
    d.protocolCombo()->setCurrentText(QStringLiteral("ESP"));

    ScriptedNotifier notes;
    d.okButton()->click();
    EXPECT_TRUE(notes.messages().isEmpty());
    ASSERT_EQ(f.emitted.size(), 1u);
    EXPECT_EQ(f.emitted[0], record(u"ESP", "ESP", "", ""));
}

TEST(NewServiceDialog, RefusedOkShowsTheMessageAndStaysOpen) {
    struct Case {
        const char* protocol;
        const char* destination;
        const char* source;
    };
    const Case cases[] = {
        {"UDP", "53", ""},
        {"TCP", "", "1024"},
        {"TCP", "900-800", "0"},  // a range matching no port
        {"UDP", "53", "2000-1999"},
    };
    for (const Case& c : cases) {
        ScriptedNotifier notes;
        DialogFixture f;
        f.fill(QString::fromLatin1(c.protocol), QString::fromLatin1(c.destination),
               QString::fromLatin1(c.source));
        f.dialog.okButton()->click();
        ASSERT_EQ(notes.messages().size(), 1) << c.destination << " " << c.source;
        const ui::testbench::RecordedMessage& m = notes.messages()[0];
        EXPECT_EQ(m.message.kind, ui::MessageKind::Critical);
        EXPECT_EQ(m.message.title, QStringLiteral("Error"));
        EXPECT_EQ(m.message.text, QStringLiteral("Please fill the required field."));
        EXPECT_EQ(m.parent, &f.dialog);
        EXPECT_TRUE(f.emitted.empty());
        EXPECT_TRUE(f.dialog.isVisible());
    }
}

TEST(NewServiceDialog, PortEditsTakeExactlyPortsAndRanges) {
    struct Case {
        const char* typed;
        const char* shown;  // what the edit holds after the keys
    };
    const Case cases[] = {
        {"0", "0"},
        {"80", "80"},
        {"61000", "61000"},
        {"60036", "60036"},
        {"60900", "60900"},
        {"64999", "64999"},
        {"65535", "65535"},
        {"800-900", "800-900"},
        {"0-65535", "0-65535"},
        {"65536", "6553"},  // above the last port
        {"99999", "9999"},
        {"123456", "12345"},       // a sixth digit
        {"8a0", "80"},             // letters
        {"-80", "80"},             // a range needs its first port
        {"80-90-100", "80-9010"},  // one "-" at most, and no sixth digit after it
        {"1-2-3", "1-23"},
    };
    DialogFixture f;
    for (const Case& c : cases) {
        for (QLineEdit* edit : {f.dialog.destinationPortEdit(), f.dialog.sourcePortEdit()}) {
            DialogFixture::type(edit, QString::fromLatin1(c.typed));
            EXPECT_EQ(edit->text(), QString::fromLatin1(c.shown)) << c.typed;
        }
    }
    // Typed text arrives in the validator whole as well (a paste).
    PortRangeValidator validator;
    struct Whole {
        const char* text;
        QValidator::State state;
    };
    const Whole whole[] = {
        {"", QValidator::Intermediate},     {"443", QValidator::Acceptable},
        {"443-", QValidator::Intermediate}, {"65535-0", QValidator::Acceptable},
        {"65536", QValidator::Invalid},     {"1-2-3", QValidator::Invalid},
        {" 80", QValidator::Invalid},       {"80-x", QValidator::Invalid},
    };
    for (const Whole& w : whole) {
        QString text = QString::fromLatin1(w.text);
        int pos = 0;
        EXPECT_EQ(validator.validate(text, pos), w.state) << w.text;
    }
}

TEST(NewServiceDialog, EditModeSaysItCannotLoadAndDoesNotOpen) {
    ScriptedNotifier notes;
    DlgAddNewService dialog;
    dialog.showInEditMode(2);
    ASSERT_EQ(notes.messages().size(), 1);
    EXPECT_EQ(notes.messages()[0].message.kind, ui::MessageKind::Critical);
    EXPECT_EQ(notes.messages()[0].message.title, QStringLiteral("Error"));
    EXPECT_EQ(notes.messages()[0].message.text, QStringLiteral("Error on Loading protocols info:\n"));
    EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
}  // namespace corvan::policy_editor
