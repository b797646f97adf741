#include "service/base/turnstile.h"

namespace corvan::service {

namespace {
thread_local TurnScope* currentTurn = nullptr;
}

TurnScope::TurnScope(Turnstile& turnstile, uint32_t ticket)
    : turnstile_(turnstile), ticket_(ticket), previous_(currentTurn) {
    currentTurn = this;
}

TurnScope::~TurnScope() {
    if (!passed_) turnstile_.pass(ticket_);
    currentTurn = previous_;
}

void TurnScope::awaitTurn() {
    if (TurnScope* t = currentTurn; t && !t->passed_) t->turnstile_.await(t->ticket_);
}

void TurnScope::passTurn() {
    if (TurnScope* t = currentTurn; t && !t->passed_) {
        t->passed_ = true;
        t->turnstile_.pass(t->ticket_);
    }
}

}  // namespace corvan::service
