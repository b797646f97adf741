// The per-thread state OpenSSL keeps (the error queue and cached algorithm
// data) is freed by a thread-exit handler. A QThread's wait() returns before
// that handler runs, so a program that ends right after waiting may run
// OpenSSL's exit clean-up while the thread still holds its state, which is
// then lost. A thread that used OpenSSL and is waited on that way calls this
// as its last step.
#pragma once

namespace corvan::crypto {

void releaseThreadState();

}  // namespace corvan::crypto
