// The new security profile dialog: its lists from the algorithm library, the
// record OK hands out, and the way the page opens it and takes the record.
#include "client/policy_editor/pages/new_security_profile_dialog.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstring>
#include <functional>

#include "client/policy_editor/tests/security_profile_support.h"
#include "client/ui/testbench/testbench.h"

namespace corvan::policy_editor {
namespace {

using testing::ensureAlgorithmLibrary;
using testing::PageFixture;
using testing::ScriptedKeySource;
using testing::showsPicture;

QStringList itemsOf(const QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items.append(combo->itemText(i));
    return items;
}

const QStringList kAuthentication = {"MD5",        "SHA1",    "SHA256",   "3DES-MAC",  "AES-MAC",
                                     "AES256-MAC", "DES-MAC", "VESK-MAC", "VESK2-MAC", "VESK2FAST-MAC"};
const QStringList kEncryption = {"NONE", "3DES", "AES", "AES256", "DES", "VESK", "VESK2", "VESK2FAST"};

// Records what the dialog hands out, through any of its three signals.
struct Handed {
    explicit Handed(DlgAddNewSecurityProfile& dialog) {
        QObject::connect(&dialog,
                         qOverload<policy::PolicyAlgStruct>(&DlgAddNewSecurityProfile::newAlgorithmAdded),
                         [this](const policy::PolicyAlgStruct& p) { records.append(p); });
        QObject::connect(&dialog, qOverload<int>(&DlgAddNewSecurityProfile::newAlgorithmAdded),
                         [this](int) { ++others; });
        QObject::connect(&dialog, qOverload<>(&DlgAddNewSecurityProfile::newAlgorithmAdded),
                         [this] { ++others; });
    }
    QVector<policy::PolicyAlgStruct> records;
    int others = 0;
};

TEST(NewSecurityProfileDialog, ListsTheLibrarysAlgorithmsSorted) {
    ensureAlgorithmLibrary();
    DlgAddNewSecurityProfile dialog;
    EXPECT_EQ(itemsOf(dialog.authenticationCombo()), kAuthentication);
    EXPECT_EQ(itemsOf(dialog.encryptionCombo()), kEncryption);
    EXPECT_EQ(dialog.authenticationCombo()->currentIndex(), 0);
    EXPECT_EQ(dialog.encryptionCombo()->currentIndex(), 0);

    // The window.
    EXPECT_EQ(dialog.parent(), nullptr);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Add New Security Profile"));
    EXPECT_EQ(dialog.windowFlags() & (Qt::Dialog | Qt::WindowSystemMenuHint),
              Qt::Dialog | Qt::WindowSystemMenuHint);
    EXPECT_EQ(dialog.minimumSize(), QSize(384, 107));
    EXPECT_EQ(dialog.maximumSize(), QSize(384, 107));
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    EXPECT_EQ(dialog.pos(), QPoint((screen.width() - 384) / 2, (screen.height() - 107) / 2));
    EXPECT_EQ(dialog.windowIcon().pixmap(32, 32).toImage(),
              QIcon(QStringLiteral(":/Images/CustomService.png")).pixmap(32, 32).toImage());
    EXPECT_TRUE(dialog.buttonBox()->button(QDialogButtonBox::Ok)->isDefault());
    EXPECT_NE(dialog.buttonBox()->button(QDialogButtonBox::Cancel), nullptr);
}

TEST(NewSecurityProfileDialog, FillingSortsByCharacterCodeAndSkipsNullAlg) {
    struct Case {
        const char* names;
        const char* suffix;
        QStringList items;
    };
    const Case cases[] = {
        {"b,A,nullalg,a,NullAlg,C", "-mac", {"A-MAC", "C-MAC", "A-MAC", "B-MAC"}},
        {"sha256,sha1,md5", "", {"MD5", "SHA1", "SHA256"}},
        {"NULLALG", "", {}},
        {"", "-mac", {}},
        {"x,,y", "", {"X", "Y"}},
    };
    for (const Case& c : cases) {
        QComboBox combo;
        DlgAddNewSecurityProfile::fillAlgorithmCombo(&combo, QString::fromLatin1(c.names),
                                                     QString::fromLatin1(c.suffix));
        EXPECT_EQ(itemsOf(&combo), c.items) << c.names;
    }
}

TEST(NewSecurityProfileDialog, RegisteredNullAlgNeverShows) {
    ensureAlgorithmLibrary();
    static crypto::AlgorithmDescriptor cipher{};
    cipher.category = crypto::BlockCipher;
    std::strcpy(cipher.name, "NullAlg");
    cipher.id = 90;
    cipher.blockSize = 8;
    cipher.keySize = 8;
    static crypto::AlgorithmDescriptor digest{};
    digest.category = crypto::Digest;
    std::strcpy(digest.name, "nullALG");
    digest.id = 91;
    ASSERT_EQ(crypto::crlib_register_algorithm(&cipher), crypto::CRLIB_OK);
    ASSERT_EQ(crypto::crlib_register_algorithm(&digest), crypto::CRLIB_OK);
    std::string ciphers;
    crypto::crlib_list_algorithms(crypto::LIST_REGISTERED, crypto::BlockCipher, ciphers);
    EXPECT_EQ(ciphers.rfind("NullAlg,", 0), 0u) << ciphers;
    {
        DlgAddNewSecurityProfile dialog;
        EXPECT_EQ(itemsOf(dialog.authenticationCombo()), kAuthentication);
        EXPECT_EQ(itemsOf(dialog.encryptionCombo()), kEncryption);
    }
    // Back to the built-in algorithms alone.
    ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
}

TEST(NewSecurityProfileDialog, OkHandsOutTheChosenPairCancelAndCloseNothing) {
    ensureAlgorithmLibrary();
    {
        DlgAddNewSecurityProfile dialog;
        Handed handed(dialog);
        dialog.show();
        dialog.buttonBox()->button(QDialogButtonBox::Ok)->click();
        ASSERT_EQ(handed.records.size(), 1);
        EXPECT_EQ(handed.records[0], testing::profileRecord(4, "NONE", "MD5"));
        EXPECT_EQ(handed.others, 0);
        EXPECT_FALSE(dialog.isVisible());
    }
    {
        DlgAddNewSecurityProfile dialog;
        Handed handed(dialog);
        dialog.authenticationCombo()->setCurrentText(QStringLiteral("VESK2FAST-MAC"));
        dialog.encryptionCombo()->setCurrentText(QStringLiteral("AES256"));
        dialog.show();
        dialog.buttonBox()->button(QDialogButtonBox::Ok)->click();
        ASSERT_EQ(handed.records.size(), 1);
        EXPECT_EQ(handed.records[0], testing::profileRecord(4, "AES256", "VESK2FAST-MAC"));
    }
    for (const bool byCancel : {true, false}) {
        DlgAddNewSecurityProfile dialog;
        Handed handed(dialog);
        dialog.show();
        if (byCancel)
            dialog.buttonBox()->button(QDialogButtonBox::Cancel)->click();
        else
            dialog.close();
        EXPECT_FALSE(dialog.isVisible()) << byCancel;
        EXPECT_TRUE(handed.records.isEmpty()) << byCancel;
        EXPECT_EQ(handed.others, 0) << byCancel;
    }
}

// Runs `trigger`, which opens the page's dialog modally, and `inside` once
// the dialog's loop runs; the dialog is closed afterwards in any case.
void whileDialogOpen(EncryptionTypeLayout* page, const std::function<void()>& trigger,
                     const std::function<void(DlgAddNewSecurityProfile*)>& inside) {
    bool ran = false;
    QTimer::singleShot(0, page, [&] {
        ran = true;
        DlgAddNewSecurityProfile* dialog = page->lastDialog();
        EXPECT_NE(dialog, nullptr);
        if (dialog == nullptr) return;
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(QApplication::activeModalWidget(), dialog);
        inside(dialog);
        if (dialog->isVisible()) dialog->close();
    });
    trigger();
    EXPECT_TRUE(ran);
}

TEST(NewSecurityProfileDialog, PageAddsTheChosenProfile) {
    struct Case {
        const char* what;
        std::function<void()> trigger;
        const char* integrity;  // null: keep the first choices
        const char* encryption;
        const char* added;
        const char* picture;
    };
    ScriptedKeySource source;
    PageFixture f(&source);
    const Case cases[] = {
        {"add button, unchanged", [&] { f.page->addButton()->click(); }, nullptr, nullptr, "MD5/NONE",
         "/NewEncryptionAlg.png"},
        {"Add... action, built-in names", [&] { f.page->addAction()->trigger(); }, "VESK2-MAC", "VESK2",
         "VESK2-MAC/VESK2", "/EncryptionAlg.png"},
        {"add button, another pair", [&] { f.page->addButton()->click(); }, "SHA256", "DES", "SHA256/DES",
         "/NewEncryptionAlg.png"},
    };
    for (const Case& c : cases) {
        DlgAddNewSecurityProfile* previous = f.page->lastDialog();
        whileDialogOpen(f.page, c.trigger, [&](DlgAddNewSecurityProfile* dialog) {
            EXPECT_NE(dialog, previous) << c.what << ": a new dialog for every use";
            if (c.integrity != nullptr) {
                dialog->authenticationCombo()->setCurrentText(QString::fromLatin1(c.integrity));
                dialog->encryptionCombo()->setCurrentText(QString::fromLatin1(c.encryption));
            }
            dialog->buttonBox()->button(QDialogButtonBox::Ok)->click();
        });
        // The added profile replaces the one added before.
        ASSERT_EQ(f.texts(),
                  QStringList({"MD5/AES", "SHA1/3DES", "VESK2-MAC/VESK2", QString::fromLatin1(c.added)}))
            << c.what;
        QListWidgetItem* added = f.page->profileList()->item(3);
        EXPECT_EQ(added->data(Qt::UserRole).toInt(), 4) << c.what;
        EXPECT_EQ(f.page->profileList()->currentItem(), added) << c.what;
        EXPECT_TRUE(showsPicture(added->icon(), QString::fromLatin1(c.picture))) << c.what;
    }
    // The last added pair's keys: SHA256 and DES.
    EXPECT_EQ(f.page->getAuthenticationKey().size(), 64);
    EXPECT_EQ(f.page->getEncryptionKey().size(), 16);
}

TEST(NewSecurityProfileDialog, CancelFromThePageAddsNothingAndEditOpensTheUsualChoices) {
    ScriptedKeySource source;
    ui::testbench::ScriptedNotifier notes;
    PageFixture f(&source);
    whileDialogOpen(
        f.page, [&] { f.page->addButton()->click(); },
        [](DlgAddNewSecurityProfile* dialog) {
            dialog->buttonBox()->button(QDialogButtonBox::Cancel)->click();
        });
    EXPECT_EQ(f.texts().size(), 3);

    f.page->showSavedAlgorithms(testing::profileRecord(4, "DES", "SHA1"));
    const QString key = f.page->getEncryptionKey();
    whileDialogOpen(
        f.page, [&] { f.page->editAction()->trigger(); },
        [](DlgAddNewSecurityProfile* dialog) {
            EXPECT_TRUE(dialog->isModal());
            EXPECT_EQ(dialog->authenticationCombo()->currentText(), QStringLiteral("MD5"));
            EXPECT_EQ(dialog->encryptionCombo()->currentText(), QStringLiteral("NONE"));
            dialog->close();
        });
    EXPECT_EQ(f.texts().size(), 4);
    EXPECT_EQ(f.page->getEncryptionKey(), key);
    EXPECT_TRUE(notes.messages().isEmpty());
}

}  // namespace
}  // namespace corvan::policy_editor
