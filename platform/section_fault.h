// Living through a mapped file that somebody else cuts short.
//
// A shared section is a file that every member of the lock group may write,
// and so shrink: a page of the mapping past the file's new end then ends
// whoever touches it with SIGBUS. Mappings registered here are guarded: a
// SIGBUS for an address inside one (a kernel fault, BUS_ADRERR) puts private
// zero pages over the whole mapping (MAP_FIXED anonymous memory), marks it
// damaged and returns, so the access that faulted completes (a load reads
// zero, a store goes nowhere). The owner sees damaged() and opens or makes
// the section anew. Every other SIGBUS goes on to the action that was in
// place before (the crash handler's, a sanitizer's, or the default one), so
// a real fault still ends the process as it would have.
//
// The handler uses only async-signal-safe calls and lock-free atomics; it
// serves every thread. It is installed with the first registration. The
// crash handler, installed again after that, hands its SIGBUS action to
// chainBelow() rather than replacing the guard.
#pragma once

#include <signal.h>

#include <cstddef>

namespace corvan::platform::section_fault {

struct Watch;

// Guards [begin, begin + length) from now on. Never null.
Watch* watch(void* begin, std::size_t length);
// Ends the guard, before the mapping goes.
void unwatch(Watch* watch);
// True once a fault inside the mapping was caught: what the mapping showed
// is gone.
bool damaged(const Watch* watch);

// When the guard is installed: `next` becomes the action it passes other
// SIGBUS signals to, and the result is true (the caller leaves SIGBUS
// alone). False when it is not installed.
bool chainBelow(const struct sigaction& next);

}  // namespace corvan::platform::section_fault
