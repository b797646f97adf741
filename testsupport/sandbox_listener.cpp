// After each test, the sandbox's variables as they were before it: a test
// that unsets one to "restore" it, or forgets to, leaves the next test of
// the same run inside the sandbox. Only what changed is written back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/sandbox.h"

extern "C" {
extern const int corvan_test_sandbox_listener_anchor;
const int corvan_test_sandbox_listener_anchor = 1;
}

namespace corvan::testing {
namespace {

std::optional<std::string> current(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

class KeepSandbox : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        saved_.clear();
        for (const char* name : kSandboxVariables) saved_.emplace_back(name, current(name));
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        for (const auto& [name, value] : saved_) {
            if (current(name) == value) continue;
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new KeepSandbox);
    return true;
}();

}  // namespace
}  // namespace corvan::testing
