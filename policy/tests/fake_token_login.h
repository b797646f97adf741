// The in-memory token of the policy tests: a call the policy files never
// make fails the test.
#pragma once

#include <gtest/gtest.h>

#include "policy/tests/memory_token_login.h"

namespace corvan::policy::testutil {

class FakeTokenLogin : public MemoryTokenLogin {
public:
    using MemoryTokenLogin::MemoryTokenLogin;

protected:
    int unusedCall() override {
        ADD_FAILURE() << "the policy files never use this memory operation";
        return 1;
    }
};

}  // namespace corvan::policy::testutil
