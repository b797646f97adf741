// The LoginType scenario on a User Security File (the Tovi3 token runs it in
// tovi3_card_test.cpp).
#include "token/tests/login_type_scenario.h"

#include "token/usf/login_type_usf.h"
#include "token/tests/usf_test_support.h"

namespace corvan::token {
namespace {

using testing::UsfTest;

TEST_F(UsfTest, LoginTypeScenario) {
    const auto file = path("scenario.usf");
    testing::UsfContent content;
    {
        LoginTypeUSF builder;
        build(builder, file, content);
        ASSERT_EQ(builder.CloseDevice(), 0);
    }
    LoginTypeUSF usf;
    usf.SetFileName(file.c_str());
    testing::ScenarioSpec spec;
    spec.kind = kKindUSF;
    spec.openIndex = 0;  // a checked open
    spec.pin = content.pin;
    // A file keeps one setting area for every free-memory identifier, and
    // reads back its zone record and server table under other identifiers.
    spec.memory = {
        {MemoryOp::WriteFree, kMemEngineConfig, MemoryOp::ReadFree, kMemEngineConfig, 192},
        {MemoryOp::Write, kMemZoneTable, MemoryOp::Read, kMemServerTable, 32},
        {MemoryOp::Write, kMemServerTable, MemoryOp::Read, kMemUsfServerTableRead, 320},
        {MemoryOp::Write, kMemForcePinChange, MemoryOp::Read, kMemForcePinChange, 1},
    };
    spec.blockOperations = false;  // a file runs no block cipher for its caller
    testing::runLoginTypeScenario(usf, spec);
}

}  // namespace
}  // namespace corvan::token
