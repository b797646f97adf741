#include "service/base/defer_scope.h"

namespace corvan::service {

namespace {
thread_local DeferScope* currentScope = nullptr;
}

DeferScope::DeferScope() : previous_(currentScope) { currentScope = this; }

DeferScope::~DeferScope() {
    finish();
    currentScope = previous_;
}

DeferScope* DeferScope::current() { return currentScope; }

bool DeferScope::atEnd(Callback callback, void* context) {
    for (size_t i = 0; i < count_; ++i)
        if (entries_[i].callback == callback && entries_[i].context == context) return true;
    if (count_ == kEntries) return false;
    entries_[count_++] = {callback, context};
    return true;
}

void DeferScope::finish() {
    // An entry is taken off before it runs, so work it puts off while it
    // runs asks for it again and runs in a later pass.
    while (count_ > 0) {
        const Entry e = entries_[0];
        for (size_t i = 1; i < count_; ++i) entries_[i - 1] = entries_[i];
        --count_;
        e.callback(e.context);
    }
}

}  // namespace corvan::service
