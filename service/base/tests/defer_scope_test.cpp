#include "service/base/defer_scope.h"

#include <gtest/gtest.h>

#include <string>

namespace corvan::service {
namespace {

struct Log {
    std::string text;
    int again = 0;  // how often `b` asks for itself again while it runs
};

void a(void* log) { static_cast<Log*>(log)->text += "a"; }
void b(void* context) {
    auto* log = static_cast<Log*>(context);
    log->text += "b";
    if (log->again > 0) {
        --log->again;
        EXPECT_TRUE(DeferScope::current()->atEnd(&b, context));
    }
}

TEST(DeferScope, CallbacksRunOnceEachAtTheEndInTheOrderAsked) {
    Log log, other;
    {
        DeferScope scope;
        EXPECT_EQ(DeferScope::current(), &scope);
        EXPECT_TRUE(scope.atEnd(&b, &log));
        EXPECT_TRUE(scope.atEnd(&a, &log));
        EXPECT_TRUE(scope.atEnd(&b, &log));  // asked for already
        EXPECT_TRUE(scope.atEnd(&a, &other));  // another context is another callback
        EXPECT_EQ(log.text, "");
    }
    EXPECT_EQ(log.text, "ba");
    EXPECT_EQ(other.text, "a");
    EXPECT_EQ(DeferScope::current(), nullptr);
}

TEST(DeferScope, NestedScopesKeepTheirOwnWorkAndFinishCanRunEarly) {
    Log outer, inner;
    DeferScope scope;
    scope.atEnd(&a, &outer);
    {
        DeferScope nested;
        EXPECT_EQ(DeferScope::current(), &nested);
        DeferScope::current()->atEnd(&a, &inner);
    }
    EXPECT_EQ(inner.text, "a");
    EXPECT_EQ(outer.text, "");
    EXPECT_EQ(DeferScope::current(), &scope);
    scope.finish();
    EXPECT_EQ(outer.text, "a");
    scope.finish();  // nothing left to run
    EXPECT_EQ(outer.text, "a");
}

TEST(DeferScope, WorkPutOffWhileFinishingRunsInTheSameFinish) {
    Log log;
    log.again = 2;
    {
        DeferScope scope;
        scope.atEnd(&b, &log);
        scope.atEnd(&a, &log);
    }
    EXPECT_EQ(log.text, "babb");
}

TEST(DeferScope, AFullScopeRefusesSoTheCallerWorksAtOnce) {
    Log logs[9];
    DeferScope scope;
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(scope.atEnd(&a, &logs[i])) << i;
    EXPECT_FALSE(scope.atEnd(&a, &logs[8]));
    EXPECT_TRUE(scope.atEnd(&a, &logs[3]));  // one it holds is still taken
    scope.finish();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(logs[i].text, "a") << i;
    EXPECT_EQ(logs[8].text, "");
}

}  // namespace
}  // namespace corvan::service
