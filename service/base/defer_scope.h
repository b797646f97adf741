// Work a thread puts off until the end of a scope.
//
// A worker that takes a run of packets off the queue holds their consecutive
// turns (turnstile.h); the packets after its run wait for the last of them.
// The steps that need the turn (numbering) are short; the step after them
// (encryption) is not. With a scope open, the packet path numbers each packet
// of the run and leaves its encryption to the end of the scope, so the next
// worker's turn comes after the run's numbering, not after its encryption.
//
// The packet path keeps what it put off in lists of its own and asks the
// scope to call it back once at the end (atEnd); callbacks run in the order
// they were asked for. Scopes nest; work put off belongs to the innermost.
#pragma once

#include <array>
#include <cstddef>

namespace corvan::service {

class DeferScope {
public:
    using Callback = void (*)(void* context);

    DeferScope();
    // Runs what was put off (finish()).
    ~DeferScope();
    DeferScope(const DeferScope&) = delete;
    DeferScope& operator=(const DeferScope&) = delete;

    // The innermost open scope on this thread; null when none.
    static DeferScope* current();

    // `callback(context)` runs once at the end of the scope, however often
    // it is asked for. True when taken; false when the scope is full (the
    // caller then does its work at once).
    bool atEnd(Callback callback, void* context);

    // Runs the callbacks asked for so far, in order; the scope stays open.
    // A callback that asks again while it runs is called again after the
    // others.
    void finish();

private:
    struct Entry {
        Callback callback;
        void* context;
    };
    static constexpr size_t kEntries = 8;
    std::array<Entry, kEntries> entries_{};
    size_t count_ = 0;
    DeferScope* previous_;
};

}  // namespace corvan::service
