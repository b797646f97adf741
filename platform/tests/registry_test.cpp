#include "platform/registry.h"

#include <gtest/gtest.h>

using namespace corvan::platform;

TEST(MemoryRegistry, ValuesKeepInsertionOrderAndReplaceInPlace) {
    MemoryRegistry reg;
    const std::string key = "SOFTWARE\\Vendor\\Lib\\Digest";
    EXPECT_FALSE(reg.values(RegistryRoot::LocalMachine, key));
    ASSERT_TRUE(reg.setString(RegistryRoot::LocalMachine, key, "sha256", "a"));
    ASSERT_TRUE(reg.setDword(RegistryRoot::LocalMachine, key, "md5", 7));
    ASSERT_TRUE(reg.setString(RegistryRoot::LocalMachine, key, "SHA256", "b"));  // same name, other case
    auto vals = reg.values(RegistryRoot::LocalMachine, "software\\vendor\\LIB\\digest\\");
    ASSERT_TRUE(vals);
    ASSERT_EQ(vals->size(), 2u);
    EXPECT_EQ((*vals)[0].name, "sha256");
    EXPECT_EQ(reg.string(RegistryRoot::LocalMachine, key, "sha256"), "b");
    EXPECT_EQ(reg.dword(RegistryRoot::LocalMachine, key, "md5"), 7u);
    EXPECT_FALSE(reg.dword(RegistryRoot::LocalMachine, key, "sha256"));  // wrong type
    // Roots are separate; parents exist once a child was created.
    EXPECT_FALSE(reg.values(RegistryRoot::CurrentUser, key));
    EXPECT_TRUE(reg.values(RegistryRoot::LocalMachine, "SOFTWARE\\Vendor"));
}

TEST(MemoryRegistry, DeleteValueAndSubtree) {
    MemoryRegistry reg;
    reg.setDword(RegistryRoot::CurrentUser, "A\\B\\C", "x", 1);
    reg.setDword(RegistryRoot::CurrentUser, "A\\BB", "y", 2);
    EXPECT_TRUE(reg.deleteValue(RegistryRoot::CurrentUser, "A\\B\\C", "X"));
    EXPECT_FALSE(reg.deleteValue(RegistryRoot::CurrentUser, "A\\B\\C", "x"));
    EXPECT_TRUE(reg.deleteKey(RegistryRoot::CurrentUser, "A\\B"));
    EXPECT_FALSE(reg.values(RegistryRoot::CurrentUser, "A\\B\\C"));
    EXPECT_TRUE(reg.values(RegistryRoot::CurrentUser, "A\\BB"));  // a sibling with a common prefix survives
}
