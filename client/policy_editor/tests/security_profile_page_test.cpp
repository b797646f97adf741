// The security profile page: its profiles, key sizes and random keys, the
// key rows, the page check, stored profiles and its messages.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <functional>

#include "client/policy_editor/tests/security_profile_support.h"
#include "client/ui/testbench/testbench.h"

namespace corvan::policy_editor {
namespace {

using testing::PageFixture;
using testing::profileRecord;
using testing::ScriptedKeySource;
using testing::showsPicture;
using ui::testbench::ScriptedNotifier;

bool isLowerHex(const QString& text, int digits) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]*$"));
    return text.size() == digits && hex.match(text).hasMatch();
}

TEST(SecurityProfilePage, FreshPageListsTheBuiltInProfilesWithMd5AesCurrent) {
    ScriptedKeySource source;
    PageFixture f(&source);
    QListWidget* list = f.page->profileList();

    EXPECT_EQ(f.texts(), QStringList({"MD5/AES", "SHA1/3DES", "VESK2-MAC/VESK2"}));
    for (int i = 0; i < list->count(); ++i) {
        EXPECT_EQ(list->item(i)->data(Qt::UserRole).toInt(), i + 1);
        EXPECT_EQ(list->item(i)->toolTip(), list->item(i)->text());
        EXPECT_TRUE(showsPicture(list->item(i)->icon(), QStringLiteral("/EncryptionAlg.png"))) << i;
    }
    ASSERT_NE(list->currentItem(), nullptr);
    EXPECT_EQ(list->currentItem()->text(), QStringLiteral("MD5/AES"));
    EXPECT_TRUE(list->currentItem()->isSelected());

    // Both keys drawn once, as lower-case digits of the delivered bytes.
    ASSERT_EQ(source.delivered.size(), 2);
    EXPECT_EQ(f.page->getEncryptionKey(), QString::fromLatin1(source.delivered[0].toHex()));
    EXPECT_EQ(f.page->getAuthenticationKey(), QString::fromLatin1(source.delivered[1].toHex()));
    EXPECT_TRUE(isLowerHex(f.page->getEncryptionKey(), 32));
    EXPECT_TRUE(isLowerHex(f.page->getAuthenticationKey(), 32));

    // The list's look, the key rows closed, only "Add..." in the menu.
    EXPECT_EQ(list->viewMode(), QListView::IconMode);
    EXPECT_EQ(list->iconSize(), QSize(48, 48));
    EXPECT_EQ(list->gridSize(), QSize(120, 80));
    EXPECT_EQ(list->movement(), QListView::Static);
    EXPECT_EQ(list->maximumHeight(), 230);
    EXPECT_EQ(list->font().pointSize(), 8);
    EXPECT_EQ(list->contextMenuPolicy(), Qt::ActionsContextMenu);
    ASSERT_EQ(list->actions().size(), 1);
    EXPECT_EQ(list->actions()[0], f.page->addAction());
    EXPECT_EQ(f.page->addAction()->text(), QStringLiteral("Add..."));
    EXPECT_EQ(f.page->editAction()->text(), QStringLiteral("&Edit..."));
    EXPECT_EQ(f.page->deleteAction()->text(), QStringLiteral("&Delete"));
    EXPECT_TRUE(f.page->addButton()->text().isEmpty());
    f.window.show();
    EXPECT_FALSE(f.page->authenticationKeyEdit()->isVisible());
    EXPECT_FALSE(f.page->encryptionKeyEdit()->isVisible());
    EXPECT_TRUE(list->isVisible());

    // Without a current item: a zeroed profile, and "Generate" draws nothing.
    list->setCurrentItem(nullptr);
    EXPECT_EQ(f.page->getSelectedProfile(), policy::PolicyAlgStruct{});
    const int draws = source.draws;
    f.page->encryptionGenerateButton()->click();
    f.page->authenticationGenerateButton()->click();
    EXPECT_EQ(source.draws, draws);
}

TEST(SecurityProfilePage, ProcessGeneratorGivesEachPageItsOwnKeys) {
    PageFixture first(nullptr);
    PageFixture second(nullptr);
    for (const PageFixture* f : {&first, &second}) {
        EXPECT_TRUE(isLowerHex(f->page->getEncryptionKey(), 32)) << f->page->getEncryptionKey().toStdString();
        EXPECT_TRUE(isLowerHex(f->page->getAuthenticationKey(), 32));
    }
    EXPECT_NE(first.page->getEncryptionKey(), second.page->getEncryptionKey());
    EXPECT_NE(first.page->getAuthenticationKey(), second.page->getAuthenticationKey());
    EXPECT_NE(first.page->getEncryptionKey(), first.page->getAuthenticationKey());
}

TEST(SecurityProfilePage, KeysFollowTheCurrentProfilesAlgorithms) {
    struct Case {
        const char* profile;  // integrity/encryption
        int encryptionDigits;
        int authenticationDigits;
    };
    const Case cases[] = {
        {"SHA1/3DES", 48, 32},         {"VESK2-MAC/VESK2", 64, 64}, {"MD5/AES", 32, 32},
        {"SHA256/AES256", 64, 64},     {"DES-MAC/DES", 16, 16},     {"VESK2FAST-MAC/VESK", 32, 64},
        {"AES-MAC/VESK2FAST", 64, 32}, {"3DES-MAC/3DES", 48, 48},
    };
    ScriptedKeySource source;
    PageFixture f(&source);
    for (const Case& c : cases) {
        const QString text = QString::fromLatin1(c.profile);
        if (f.item(text) == nullptr) f.page->showSavedAlgorithms(text);
        f.select(QStringLiteral("SHA1/3DES") == text ? QStringLiteral("MD5/AES")
                                                     : QStringLiteral("SHA1/3DES"));
        const int before = source.draws;
        f.select(text);
        EXPECT_EQ(source.draws, before + 2) << c.profile << ": one draw a key";
        ASSERT_GE(source.delivered.size(), 2);
        EXPECT_EQ(f.page->getEncryptionKey(), QString::fromLatin1(source.delivered.end()[-2].toHex()))
            << c.profile;
        EXPECT_EQ(f.page->getAuthenticationKey(), QString::fromLatin1(source.delivered.end()[-1].toHex()))
            << c.profile;
        EXPECT_TRUE(isLowerHex(f.page->getEncryptionKey(), c.encryptionDigits)) << c.profile;
        EXPECT_TRUE(isLowerHex(f.page->getAuthenticationKey(), c.authenticationDigits)) << c.profile;
        EXPECT_EQ(f.page->encryptionKeyEdit()->maxLength(), c.encryptionDigits) << c.profile;
        EXPECT_EQ(f.page->authenticationKeyEdit()->maxLength(), c.authenticationDigits) << c.profile;
        EXPECT_TRUE(f.page->encryptionKeyEdit()->isEnabled());
        EXPECT_TRUE(f.page->encryptionGenerateButton()->isEnabled());

        const policy::PolicyAlgStruct selected = f.page->getSelectedProfile();
        EXPECT_EQ(selected.id, 0);
        EXPECT_EQ(QString::fromLatin1(selected.integrity) + "/" + QString::fromLatin1(selected.encryption),
                  text);
    }

    // "Generate" draws that key alone.
    const QString authentication = f.page->getAuthenticationKey();
    f.page->encryptionGenerateButton()->click();
    EXPECT_EQ(f.page->getEncryptionKey(), QString::fromLatin1(source.delivered.last().toHex()));
    EXPECT_EQ(f.page->getAuthenticationKey(), authentication);
    f.page->authenticationGenerateButton()->click();
    EXPECT_EQ(f.page->getAuthenticationKey(), QString::fromLatin1(source.delivered.last().toHex()));
    EXPECT_NE(f.page->getAuthenticationKey(), authentication);
}

TEST(SecurityProfilePage, ProfileWithoutEncryptionHasNoEncryptionKey) {
    ScriptedKeySource source;
    ScriptedNotifier notes;
    PageFixture f(&source);
    f.window.show();
    f.page->showSavedAlgorithms(profileRecord(4, "NONE", "MD5"));
    EXPECT_EQ(f.page->profileList()->currentItem()->text(), QStringLiteral("MD5/NONE"));
    EXPECT_TRUE(f.page->getEncryptionKey().isEmpty());
    EXPECT_FALSE(f.page->encryptionKeyEdit()->isEnabled());
    EXPECT_FALSE(f.page->encryptionGenerateButton()->isEnabled());
    EXPECT_EQ(f.page->encryptionKeyEdit()->maxLength(), 0);
    EXPECT_TRUE(isLowerHex(f.page->getAuthenticationKey(), 32));

    EXPECT_TRUE(f.page->checkProfile()) << "no encryption key is asked for";
    EXPECT_TRUE(notes.messages().isEmpty());

    f.page->customizeKeysButton()->click();
    EXPECT_TRUE(f.page->authenticationKeyEdit()->isVisible());
    EXPECT_FALSE(f.page->encryptionKeyEdit()->isVisible());
    EXPECT_FALSE(f.page->encryptionGenerateButton()->isVisible());

    // Back to a cipher: the key comes back and the edit opens again.
    f.select(QStringLiteral("MD5/AES"));
    EXPECT_TRUE(f.page->encryptionKeyEdit()->isEnabled());
    EXPECT_TRUE(isLowerHex(f.page->getEncryptionKey(), 32));
}

TEST(SecurityProfilePage, CustomizeKeysOpensAndClosesTheKeyRows) {
    ScriptedKeySource source;
    PageFixture f(&source);
    f.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.window));
    QWidget* keyRows[] = {f.page->authenticationKeyEdit(), f.page->authenticationGenerateButton(),
                          f.page->encryptionKeyEdit(), f.page->encryptionGenerateButton()};
    QPushButton* toggle = f.page->customizeKeysButton();
    EXPECT_TRUE(toggle->isFlat());
    EXPECT_EQ(toggle->size(), QSize(20, 20));
    EXPECT_TRUE(showsPicture(toggle->icon(), QStringLiteral("/Down.png")));

    for (int round = 0; round < 2; ++round) {
        toggle->click();
        for (QWidget* w : keyRows) EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(f.page->profileList()->maximumHeight(), 170);
        EXPECT_TRUE(showsPicture(toggle->icon(), QStringLiteral("/Up.png")));
        toggle->click();
        for (QWidget* w : keyRows) EXPECT_FALSE(w->isVisible());
        EXPECT_EQ(f.page->profileList()->maximumHeight(), 230);
        EXPECT_TRUE(showsPicture(toggle->icon(), QStringLiteral("/Down.png")));
    }
}

TEST(SecurityProfilePage, KeyEditsTakeHexDigitsUpToTwiceTheKeySize) {
    ScriptedKeySource source;
    PageFixture f(&source);
    f.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.window));
    f.page->customizeKeysButton()->click();
    QLineEdit* edit = f.page->encryptionKeyEdit();  // AES: 32 digits
    QLineEdit* other = f.page->authenticationKeyEdit();
    EXPECT_EQ(edit->validator(), other->validator()) << "one validator for both";

    // A full edit takes nothing more, typed or pasted.
    const QString full = edit->text();
    edit->setFocus();
    edit->end(false);
    QTest::keyClicks(edit, QStringLiteral("a"));
    EXPECT_EQ(edit->text(), full);
    QApplication::clipboard()->setText(QStringLiteral("0123456789"));
    edit->paste();
    EXPECT_EQ(edit->text(), full);

    // Either case; nothing but hexadecimal digits.
    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("ABCdef09"));
    EXPECT_EQ(edit->text(), QStringLiteral("ABCdef09"));
    QTest::keyClicks(edit, QStringLiteral("g-Z "));
    EXPECT_EQ(edit->text(), QStringLiteral("ABCdef09"));

    // A paste longer than the room is cut at the limit.
    edit->clear();
    QApplication::clipboard()->setText(QString(40, QLatin1Char('F')));
    edit->paste();
    EXPECT_EQ(edit->text(), QString(32, QLatin1Char('F')));

    // The limit follows the profile: 3DES takes 48.
    f.select(QStringLiteral("SHA1/3DES"));
    edit->clear();
    QApplication::clipboard()->setText(QString(60, QLatin1Char('1')));
    edit->paste();
    EXPECT_EQ(edit->text().size(), 48);
}

TEST(SecurityProfilePage, CheckRefusesMissingSelectionAndIncompleteKeys) {
    struct Case {
        const char* what;
        const char* profile;
        std::function<void(PageFixture&)> change;
        const char* message;  // null: the check passes
    };
    auto setEncryption = [](const QString& key) {
        return [key](PageFixture& f) { f.page->encryptionKeyEdit()->setText(key); };
    };
    auto setAuthentication = [](const QString& key) {
        return [key](PageFixture& f) { f.page->authenticationKeyEdit()->setText(key); };
    };
    const Case cases[] = {
        {"nothing selected", "MD5/AES", [](PageFixture& f) { f.page->profileList()->clearSelection(); },
         "Please select a security profile."},
        {"empty authentication key", "MD5/AES", setAuthentication(QString()),
         "Please enter the authentication key."},
        {"empty encryption key", "MD5/AES", setEncryption(QString()), "Please enter the encryption key."},
        {"31 digits for AES", "MD5/AES", setEncryption(QString(31, QLatin1Char('a'))),
         "The encryption key must have 32 hexadecimal digits."},
        {"one digit for AES", "MD5/AES", setEncryption(QStringLiteral("1")),
         "The encryption key must have 32 hexadecimal digits."},
        {"47 digits for 3DES", "SHA1/3DES", setEncryption(QString(47, QLatin1Char('b'))),
         "The encryption key must have 48 hexadecimal digits."},
        {"31 digits for MD5", "MD5/AES", setAuthentication(QString(31, QLatin1Char('c'))),
         "The authentication key must have 32 hexadecimal digits."},
        {"63 digits for VESK2-MAC", "VESK2-MAC/VESK2", setAuthentication(QString(63, QLatin1Char('d'))),
         "The authentication key must have 64 hexadecimal digits."},
        {"fresh keys", "MD5/AES", [](PageFixture&) {}, nullptr},
        {"fresh keys, 3DES", "SHA1/3DES", [](PageFixture&) {}, nullptr},
        {"full upper-case keys", "VESK2-MAC/VESK2",
         [](PageFixture& f) {
             f.page->encryptionKeyEdit()->setText(QString(64, QLatin1Char('E')));
             f.page->authenticationKeyEdit()->setText(QString(64, QLatin1Char('F')));
         },
         nullptr},
    };
    for (const Case& c : cases) {
        ScriptedKeySource source;
        ScriptedNotifier notes;
        PageFixture f(&source);
        f.select(QString::fromLatin1(c.profile));
        c.change(f);
        EXPECT_EQ(f.page->checkProfile(), c.message == nullptr) << c.what;
        if (c.message == nullptr) {
            EXPECT_TRUE(notes.messages().isEmpty()) << c.what;
            continue;
        }
        ASSERT_EQ(notes.messages().size(), 1) << c.what;
        const ui::Message& m = notes.messages()[0].message;
        EXPECT_EQ(m.title, QStringLiteral("Error")) << c.what;
        EXPECT_EQ(m.text, QString::fromLatin1(c.message)) << c.what;
        EXPECT_EQ(m.kind, ui::MessageKind::Critical) << c.what;
    }
}

TEST(SecurityProfilePage, StoredProfilesShowTheirOwnKeys) {
    const QString encryptionKey = QStringLiteral("00112233445566778899aabbccddeeff");
    const QString authenticationKey = QStringLiteral("ffeeddccbbaa99887766554433221100");
    {
        // A built-in profile: selected, not added; the stored keys win over
        // the ones drawn for the change of profile.
        ScriptedKeySource source;
        PageFixture f(&source);
        f.select(QStringLiteral("SHA1/3DES"));
        f.page->setProfile(QStringLiteral("MD5/AES"), encryptionKey, authenticationKey);
        EXPECT_EQ(f.texts().size(), 3);
        EXPECT_EQ(f.page->profileList()->currentItem()->text(), QStringLiteral("MD5/AES"));
        EXPECT_EQ(f.page->profileList()->selectedItems(),
                  QList<QListWidgetItem*>({f.item(QStringLiteral("MD5/AES"))}));
        EXPECT_EQ(f.page->getEncryptionKey(), encryptionKey);
        EXPECT_EQ(f.page->getAuthenticationKey(), authenticationKey);
        EXPECT_TRUE(f.page->checkProfile());
    }
    {
        // An unknown profile on a fresh page: appended as id 4 and selected.
        ScriptedKeySource source;
        PageFixture f(&source);
        const QString longKey = encryptionKey + encryptionKey;
        f.page->setProfile(QStringLiteral("SHA256/AES256"), longKey, longKey);
        ASSERT_EQ(f.texts(), QStringList({"MD5/AES", "SHA1/3DES", "VESK2-MAC/VESK2", "SHA256/AES256"}));
        QListWidgetItem* added = f.item(QStringLiteral("SHA256/AES256"));
        EXPECT_EQ(added->data(Qt::UserRole).toInt(), 4);
        EXPECT_EQ(f.page->profileList()->currentItem(), added);
        EXPECT_TRUE(added->isSelected());
        EXPECT_TRUE(showsPicture(added->icon(), QStringLiteral("/NewEncryptionAlg.png")));
        EXPECT_EQ(f.page->getEncryptionKey(), longKey);
        EXPECT_EQ(f.page->getAuthenticationKey(), longKey);
        EXPECT_TRUE(f.page->checkProfile());

        // A second stored profile is appended after it, nothing removed.
        f.page->setProfile(QStringLiteral("MD5/DES"), QStringLiteral("0123456789abcdef"), authenticationKey);
        EXPECT_EQ(f.texts().size(), 5);
        EXPECT_EQ(f.item(QStringLiteral("MD5/DES"))->data(Qt::UserRole).toInt(), 5);
        EXPECT_EQ(f.page->getEncryptionKey(), QStringLiteral("0123456789abcdef"));
    }
}

TEST(SecurityProfilePage, ProfileFromTheDialogReplacesTheAddedOne) {
    ScriptedKeySource source;
    PageFixture f(&source);
    f.page->showSavedAlgorithms(profileRecord(4, "NONE", "MD5"));
    f.page->showSavedAlgorithms(profileRecord(4, "AES", "SHA256"));
    EXPECT_EQ(f.texts(), QStringList({"MD5/AES", "SHA1/3DES", "VESK2-MAC/VESK2", "SHA256/AES"}));
    EXPECT_EQ(f.page->profileList()->currentItem()->text(), QStringLiteral("SHA256/AES"));
    EXPECT_TRUE(isLowerHex(f.page->getAuthenticationKey(), 64));
    EXPECT_TRUE(isLowerHex(f.page->getEncryptionKey(), 32));

    // The same names as a built-in profile show the built-in picture.
    f.page->showSavedAlgorithms(profileRecord(4, "VESK2", "VESK2-MAC"));
    EXPECT_TRUE(showsPicture(f.page->profileList()->item(3)->icon(), QStringLiteral("/EncryptionAlg.png")));
}

TEST(SecurityProfilePage, EditAndDeleteOnlyTalk) {
    struct Case {
        const char* what;
        std::function<void(PageFixture&)> prepare;
        QAction* (EncryptionTypeLayout::*action)() const;
        const char* title;
        const char* text;
        ui::MessageKind kind;
    };
    auto selectBuiltIn = [](PageFixture&) {};
    auto selectNothing = [](PageFixture& f) { f.page->profileList()->clearSelection(); };
    auto selectAdded = [](PageFixture& f) { f.page->showSavedAlgorithms(profileRecord(4, "DES", "SHA1")); };
    const Case cases[] = {
        {"edit a built-in profile", selectBuiltIn, &EncryptionTypeLayout::editAction, "Error",
         "You can't edit this item", ui::MessageKind::Critical},
        {"delete with nothing selected", selectNothing, &EncryptionTypeLayout::deleteAction, "Error",
         "Please select an item.", ui::MessageKind::Critical},
        {"delete a built-in profile", selectBuiltIn, &EncryptionTypeLayout::deleteAction, "Info",
         "You can't delete this item", ui::MessageKind::Critical},
        {"delete an added profile", selectAdded, &EncryptionTypeLayout::deleteAction, "Sure?",
         "Are you sure to delete this security Profile?", ui::MessageKind::Question},
    };
    for (const Case& c : cases) {
        for (QMessageBox::StandardButton answer : {QMessageBox::Yes, QMessageBox::No}) {
            ScriptedKeySource source;
            ScriptedNotifier notes;
            notes.setDefaultAnswer(answer);
            PageFixture f(&source);
            c.prepare(f);
            const QStringList before = f.texts();
            const QString key = f.page->getEncryptionKey();
            (f.page->*c.action)()->trigger();
            ASSERT_EQ(notes.messages().size(), 1) << c.what;
            const ui::Message& m = notes.messages()[0].message;
            EXPECT_EQ(m.title, QString::fromLatin1(c.title)) << c.what;
            EXPECT_EQ(m.text, QString::fromLatin1(c.text)) << c.what;
            EXPECT_EQ(m.kind, c.kind) << c.what;
            EXPECT_EQ(f.texts(), before) << c.what << ": nothing is removed";
            EXPECT_EQ(f.page->getEncryptionKey(), key) << c.what;
            EXPECT_EQ(f.page->lastDialog(), nullptr) << c.what;
        }
    }
}

TEST(SecurityProfilePage, FailingRandomSourceLeavesEmptyKeysThatTheCheckRefuses) {
    ScriptedKeySource source;
    source.fail = true;
    ScriptedNotifier notes;
    PageFixture f(&source);  // nothing is connected while the page is built
    EXPECT_TRUE(f.page->getEncryptionKey().isEmpty());
    EXPECT_TRUE(f.page->getAuthenticationKey().isEmpty());
    EXPECT_FALSE(f.page->checkProfile());
    ASSERT_EQ(notes.messages().size(), 1);
    EXPECT_EQ(notes.messages()[0].message.text, QStringLiteral("Please enter the authentication key."));

    // A stored key over a failed draw: the key is there, the other is refused.
    f.page->authenticationKeyEdit()->setText(QString(32, QLatin1Char('7')));
    f.page->encryptionGenerateButton()->click();
    ASSERT_EQ(notes.messages().size(), 2);
    EXPECT_EQ(notes.messages()[1].message.title, QStringLiteral("Error"));
    EXPECT_EQ(notes.messages()[1].message.text, QStringLiteral("RNG not correctly work."));
    EXPECT_EQ(notes.messages()[1].message.kind, ui::MessageKind::Critical);
    EXPECT_TRUE(f.page->getEncryptionKey().isEmpty());
    EXPECT_TRUE(f.page->encryptionKeyEdit()->isEnabled()) << "the user may type one or try again";
    EXPECT_FALSE(f.page->checkProfile());
    EXPECT_EQ(notes.messages().last().message.text, QStringLiteral("Please enter the encryption key."));

    // A change of profile reports each key it could not draw.
    f.select(QStringLiteral("SHA1/3DES"));
    ASSERT_EQ(notes.messages().size(), 5);
    EXPECT_EQ(notes.messages()[3].message.text, QStringLiteral("RNG not correctly work."));
    EXPECT_EQ(notes.messages()[4].message.text, QStringLiteral("RNG not correctly work."));
    EXPECT_TRUE(f.page->getAuthenticationKey().isEmpty());

    // Once the source delivers again, "Generate" mends both.
    source.fail = false;
    f.page->encryptionGenerateButton()->click();
    f.page->authenticationGenerateButton()->click();
    EXPECT_TRUE(isLowerHex(f.page->getEncryptionKey(), 48));
    EXPECT_TRUE(isLowerHex(f.page->getAuthenticationKey(), 32));
    EXPECT_TRUE(f.page->checkProfile());
}

TEST(SecurityProfileKeys, HexTextAndKeySizesFromTheLibrary) {
    testing::ensureAlgorithmLibrary();
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
    EXPECT_EQ(hexKeyText(bytes, sizeof bytes), QStringLiteral("000fa5ff10"));
    EXPECT_EQ(hexKeyText(bytes, 0), QString());

    struct Case {
        const char* name;
        int size;
    };
    const Case cases[] = {{"des", 8},    {"3des", 24},      {"aes", 16}, {"aes256", 32},  {"vesk", 16},
                          {"vesk2", 32}, {"vesk2fast", 32}, {"md5", 16}, {"sha1", 16},    {"sha256", 32},
                          {"AES", 0},    {"none", 0},       {"", 0},     {"vesk2-mac", 0}};
    for (const Case& c : cases) EXPECT_EQ(algorithmKeySize(QString::fromLatin1(c.name)), c.size) << c.name;
}

}  // namespace
}  // namespace corvan::policy_editor
