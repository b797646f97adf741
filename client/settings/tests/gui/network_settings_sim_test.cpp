// The network settings dialog over the real token libraries: simulated Tovi2
// and Tovi3 tokens on threads of this process, and a User Security File
// built on disk. The records go in and come back through the libraries, so
// the places and lengths the dialog uses are checked against the tokens'
// own layouts; the images are those of tools/gen_network_dialog_golden.py.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>

#include "client/settings/tests/gui/network_scenario.h"
#include "client/ui/testbench/testbench.h"
#include "crypto/crlib.h"
#include "sim/tovi3_card.h"
#include "token/tests/sim_fixture.h"
#include "token/tests/tovi2_fixture.h"
#include "token/tovi2/login_type_tovi2.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/tovi3/tovi3_settings.h"
#include "token/usf/login_type_usf.h"
#include "token/usf/usf_builder.h"

namespace corvan::client::settings {
namespace {

using namespace testutil;
using ui::testbench::ExpectQtWarnings;
using ui::testbench::ScriptedNotifier;

bool pumpUntil(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 20000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Lays a token out as the edit scenario finds it, through its library.
void writeBefore(token::LoginType& login) {
    const Bytes& zones = image("before: zone table");
    const Bytes& servers = image("before: server table");
    const Bytes& engine = image("before: engine configuration");
    ASSERT_EQ(login.WriteFreeMemory(token::kMemZoneTable, int(zones.size()), zones.data()), 0);
    ASSERT_EQ(login.WriteMemory(token::kMemServerTable, int(servers.size()), servers.data()), 0);
    ASSERT_EQ(login.WriteFreeMemory(token::kMemEngineConfig, int(engine.size()), engine.data()), 0);
    const std::uint8_t unlocked = 0;
    ASSERT_EQ(login.WriteMemory(token::kMemSettingsLock, 1, &unlocked), 0);
    ASSERT_EQ(login.SetModuleName("Office"), 0);
}

// Opens the dialog, runs the scenario, answers "Yes" to the key question,
// presses OK and reads the records back through the library.
void editAndCheck(token::LoginType& login, GClientDlgSetting& dialog, ScriptedNotifier& notes) {
    dialog.showIt(&login);
    ASSERT_TRUE(dialog.isVisible());
    editScenario(dialog);
    notes.answerNext(QMessageBox::Yes);
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    ASSERT_EQ(notes.messages().size(), 1) << notes.messages().back().message.text.toStdString();
    EXPECT_EQ(notes.messages()[0].message.text, kKeyQuestionOne.arg(5));

    Bytes zones(token::kZoneTableSize), servers(token::kServerTableSize), engine(token::kEngineConfigSize);
    ASSERT_EQ(login.ReadFreeMemory(token::kMemZoneTable, int(zones.size()), zones.data()), 0);
    ASSERT_EQ(login.ReadMemory(token::kMemServerTable, int(servers.size()), servers.data()), 0);
    ASSERT_EQ(login.ReadFreeMemory(token::kMemEngineConfig, int(engine.size()), engine.data()), 0);
    EXPECT_EQ(zones, image("after: zone table"));
    EXPECT_EQ(servers, image("after: server table"));
    EXPECT_EQ(engine, image("after: engine configuration")) << "PAT servers and texts kept";
    char name[32] = {};
    ASSERT_EQ(login.GetModuleName(name), 0);
    EXPECT_STREQ(name, "NewName");
}

class NetworkSettingsOnTovi2 : public token::testing::Tovi2Tokens {};

TEST_F(NetworkSettingsOnTovi2, EditSaveAndRemoval) {
    ExpectQtWarnings sizeHints(QStringLiteral("propagateSizeHints"));
    ScriptedNotifier notes;
    const std::string path = attachTovi2();
    token::LoginTypeTovi2 login;
    ASSERT_EQ(login.OpenDevice(0), 0);
    ASSERT_EQ(login.VerifyUserPIN(token::testing::u8(token::testing::kUserPin), 6), 0);
    writeBefore(login);
    GClientDlgSetting dialog;
    editAndCheck(login, dialog, notes);

    // Pulling the token closes a dialog that is open on it.
    dialog.showIt(&login);
    ASSERT_TRUE(dialog.isVisible());
    ASSERT_TRUE(control().detach(path));
    EXPECT_TRUE(pumpUntil([&] { return !dialog.isVisible(); }));
}

class NetworkSettingsOnTovi3 : public token::testing::SimTokens {
protected:
    void SetUp() override {
        SimTokens::SetUp();
        sim::Tovi3CardProfile profile;
        ASSERT_TRUE(token::testing::attachTovi3Card(control(), profile));
    }
    void TearDown() override {
        token::Tovi3SetSettings(token::Tovi3Settings{});
        SimTokens::TearDown();
    }
};

TEST_F(NetworkSettingsOnTovi3, EditAndSave) {
    ExpectQtWarnings sizeHints(QStringLiteral("propagateSizeHints"));
    ScriptedNotifier notes;
    token::LoginTypeTovi3 login;
    ASSERT_EQ(login.OpenDevice(0), 0);
    ASSERT_EQ(login.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>("1234"), 4), 0);
    writeBefore(login);
    GClientDlgSetting dialog;
    editAndCheck(login, dialog, notes);
    dialog.showIt(&login);
    EXPECT_EQ(dialog.nameField()->maxLength(), 8);
    dialog.hide();
}

class NetworkSettingsOnUsf : public ::testing::Test {
protected:
    void SetUp() override {
        crypto::CryptoHandle* probe = nullptr;
        if (crypto::crlib_create_handle(&probe, "vesk2fast") == crypto::CRLIB_NOT_INITIALISED)
            crypto::crlib_init();
        crypto::crlib_remove_handle(probe);
        token::UsfContents contents;
        const Bytes& zone = image("usf before: zone");
        const Bytes& servers = image("usf before: server table");
        const Bytes& engine = image("before: engine configuration");
        std::copy(zone.begin(), zone.end(), contents.zoneRecord.begin());
        std::copy(servers.begin(), servers.end(), contents.serverTable.begin());
        std::copy(engine.begin(), engine.end(), contents.engineConfig.begin());
        contents.moduleName = "HomeUSF";
        std::string error;
        ASSERT_TRUE(token::buildUsf(file_, kPin, contents, error)) << error;
    }

    std::unique_ptr<token::LoginTypeUSF> open() {
        auto usf = std::make_unique<token::LoginTypeUSF>();
        usf->SetFileName(file_.c_str());
        EXPECT_EQ(usf->OpenDevice(0), 0);
        EXPECT_EQ(usf->VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(kPin), int(std::strlen(kPin))), 0);
        return usf;
    }

    static constexpr const char* kPin = "97531";
    corvan::testing::PrivateInstance instance_{"corvan-usf-dialog"};
    std::string file_ = (instance_.root() / "user.usf").string();
};

TEST_F(NetworkSettingsOnUsf, OneZoneNoDeletionAndASealedFile) {
    ExpectQtWarnings sizeHints(QStringLiteral("propagateSizeHints"));
    ScriptedNotifier notes;
    GClientDlgSetting dialog;
    // A token with two zones shown first.
    NetworkModule token;
    layOutBefore(token);
    dialog.showIt(&token);
    ASSERT_EQ(dialog.tree()->topLevelItemCount(), 2);
    dialog.hide();

    auto usf = open();
    dialog.showIt(usf.get());
    ASSERT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.isUsfMode());
    EXPECT_FALSE(dialog.newZoneButton()->isEnabled());
    EXPECT_EQ(dialog.nameField()->maxLength(), 8);
    EXPECT_EQ(dialog.nameField()->text(), QStringLiteral("HomeUSF"));
    ASSERT_EQ(dialog.tree()->topLevelItemCount(), 1);
    QTreeWidgetItem* zone = zoneRow(dialog, 1);
    ASSERT_TRUE(zone);
    EXPECT_EQ(zone->text(1), QStringLiteral("Home"));
    EXPECT_EQ(zone->childCount(), 1);

    dialog.tree()->setCurrentItem(zone);
    QTest::mouseClick(dialog.deleteButton(), Qt::LeftButton);
    ASSERT_EQ(notes.messages().size(), 1);
    EXPECT_EQ(notes.messages()[0].message.text, QStringLiteral("You can't delete zone"));

    // Table order for the zone; the proposed server added.
    dialog.Edit();
    ASSERT_TRUE(dialog.zoneDialog()->isVisible());
    EXPECT_FALSE(dialog.zoneDialog()->changeKeyBox()->isEnabled());
    dialog.zoneDialog()->ascendingChoice()->setChecked(true);
    pressOk(dialog.zoneDialog()->buttons());
    dialog.tree()->setCurrentItem(zone);
    QTest::mouseClick(dialog.newServerButton(), Qt::LeftButton);
    pressOk(dialog.serverDialog()->buttons());
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    EXPECT_EQ(notes.messages().size(), 1) << notes.messages().back().message.text.toStdString();
    EXPECT_FALSE(dialog.isVisible());

    // The file opens with its header check and holds the new records.
    usf.reset();
    auto again = open();
    Bytes zoneRecord(token::kZoneEntrySize), servers(token::kServerTableSize);
    ASSERT_EQ(again->ReadMemory(token::kMemServerTable, int(zoneRecord.size()), zoneRecord.data()), 0);
    ASSERT_EQ(again->ReadMemory(token::kMemUsfServerTableRead, int(servers.size()), servers.data()), 0);
    EXPECT_EQ(zoneRecord, image("usf after: zone"));
    EXPECT_EQ(servers, image("usf after: server table"));
    Bytes engine(token::kEngineConfigSize);
    ASSERT_EQ(again->ReadFreeMemory(token::kMemEngineConfig, int(engine.size()), engine.data()), 0);
    EXPECT_EQ(engine, image("before: engine configuration"));
}

}  // namespace
}  // namespace corvan::client::settings
