// The modern-policies dialog on an in-memory token: token policy files
// written through the token-file reader's own writer, ModernPolicy.ini sealed
// in a temporary program folder, messages answered by a ScriptedNotifier.
#pragma once

#include <gtest/gtest.h>

#include <QStringList>
#include <QTreeWidget>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/policy_editor/modern/modern_policies_tab.h"
#include "client/ui/testbench/testbench.h"
#include "crypto/crlib.h"
#include "policy/modern_policy_ini_store.h"
#include "policy/tests/fake_token_login.h"
#include "policy/token_policy_db.h"
#include "testsupport/private_instance.h"

namespace corvan::policy_editor::testing {

using policy::PolicyPublicStruct;

// The in-memory token with a presence switch and a count of closes.
class PolicyToken : public policy::testutil::FakeTokenLogin {
public:
    using FakeTokenLogin::FakeTokenLogin;
    int GetModuleCount() override { return attached ? 1 : 0; }
    int CloseDevice() override {
        ++closes;
        return 0;
    }
    int writes() const {
        int n = 0;
        for (const auto& c : calls) n += c.write ? 1 : 0;
        return n;
    }
    std::set<token::TokenMemoryId> readIds() const {
        std::set<token::TokenMemoryId> ids;
        for (const auto& c : calls)
            if (!c.write) ids.insert(c.id);
        return ids;
    }

    bool attached = true;
    int closes = 0;
};

// A record whose ends pass the token files' checks: the user "Me" to a host
// (odd IDs) or a subnet (even IDs).
inline PolicyPublicStruct policyRecord(std::uint32_t id, std::uint16_t list, std::uint16_t applyTime,
                                       const std::string& name, std::uint16_t type = policy::kPolicyFirewall) {
    PolicyPublicStruct r;
    r.ID = id;
    r.UserServerType = list;
    r.PolicyType = type;
    r.ApplyTime = applyTime;
    r.Enablity = 1;
    r.PolicyOrder = static_cast<std::uint16_t>(id);
    r.TunnelID = type == policy::kPolicyFirewall ? 0 : 950 + 2 * id;
    policy::setText(r.Name, name);
    r.sourceTunnelType = policy::kEndUser;
    policy::setText(r.sourceTunnelValue, "Me");
    r.DestinationTunnelType = id % 2 == 0 ? policy::kEndSubnet : policy::kEndHost;
    policy::setText(r.DestinationTunnelValue, id % 2 == 0 ? "3232235776/24" : "3232235876");
    r.DirectionType = 7;
    r.ProtocolType = 6;
    policy::setText(r.DestinationPrt, "443");
    return r;
}

inline std::vector<std::uint32_t> idsOf(const std::vector<PolicyPublicStruct>& records) {
    std::vector<std::uint32_t> ids;
    for (const auto& r : records) ids.push_back(r.ID);
    return ids;
}

// The tree as text: each category row, then its rows' names indented.
inline QStringList treeOutline(const QTreeWidget* tree) {
    QStringList lines;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* category = tree->topLevelItem(i);
        lines << category->text(kColumnName);
        for (int j = 0; j < category->childCount(); ++j) lines << "  " + category->child(j)->text(kColumnName);
    }
    return lines;
}

inline void initCryptoLibrary() {
    crypto::CryptoHandle* probe = nullptr;
    if (crypto::crlib_create_handle(&probe, "md5") == crypto::CRLIB_NOT_INITIALISED) crypto::crlib_init();
    crypto::crlib_remove_handle(probe);
}

class ModernPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The envelope password of the shipped configuration, unless the
        // run names another configuration.
        ::setenv("CORVAN_CONF", CORVAN_SHIPPED_CONF, 0);
        if (const char* old = std::getenv("CORVAN_DATA_DIR")) oldProgramDir_ = old;
        ::setenv("CORVAN_DATA_DIR", programDir_.path().c_str(), 1);
        initCryptoLibrary();
        dialog_ = std::make_unique<DlgModernPolicy>();
    }
    void TearDown() override {
        dialog_.reset();
        if (oldProgramDir_.empty()) {
            ::unsetenv("CORVAN_DATA_DIR");
        } else {
            ::setenv("CORVAN_DATA_DIR", oldProgramDir_.c_str(), 1);
        }
    }

    void storeFile(std::uint16_t list, std::uint16_t applyTime, const std::vector<PolicyPublicStruct>& records) {
        policy::TokenPolicyDb db(&token_);
        ASSERT_TRUE(db.writePolicies(list, applyTime, records)) << db.lastError();
        token_.calls.clear();
    }
    std::vector<PolicyPublicStruct> readFile(std::uint16_t list, std::uint16_t applyTime) {
        policy::TokenPolicyDb db(&token_);
        std::vector<PolicyPublicStruct> out;
        EXPECT_TRUE(db.readPolicies(list, applyTime, &out));
        return out;
    }
    void storeSystem(const std::vector<PolicyPublicStruct>& records) {
        policy::ModernPolicyIniStore store;
        store.reset();
        for (const auto& r : records) ASSERT_TRUE(store.writePolicy(r));
        ASSERT_TRUE(store.encryptToProgramFolder());
    }
    void open(uint caller = 1) { dialog_->showModernPolicyDialog(&token_, caller); }
    ModernPoliciesTab& list() { return *dialog_->policyList(); }
    QTreeWidget& tree() { return *dialog_->policyList()->tree(); }
    // The row of the first record named `name`.
    QTreeWidgetItem* row(const QString& name) {
        const auto found = tree().findItems(name, Qt::MatchExactly | Qt::MatchRecursive, kColumnName);
        return found.isEmpty() ? nullptr : found.front();
    }

    corvan::testing::TempFolder programDir_{"corvan-modern-test"};
    std::string oldProgramDir_;
    PolicyToken token_{token::kKindTovi3};
    ui::testbench::ScriptedNotifier notifier_;
    std::unique_ptr<DlgModernPolicy> dialog_;
};

}  // namespace corvan::policy_editor::testing
