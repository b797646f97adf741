#include "service/base/turnstile.h"

namespace corvan::service {

namespace {
thread_local TurnScope* currentTurn = nullptr;
}

TurnScope::TurnScope(Turnstile& turnstile, uint32_t ticket, bool passed)
    : turnstile_(turnstile), ticket_(ticket), passed_(passed), previous_(currentTurn) {
    currentTurn = this;
}

TurnScope::~TurnScope() {
    if (!passed_) turnstile_.pass(ticket_);
    currentTurn = previous_;
}

bool TurnScope::awaitTurn() {
    if (TurnScope* t = currentTurn; t && !t->passed_) return t->turnstile_.await(t->ticket_);
    return true;
}

void TurnScope::passTurn() {
    if (TurnScope* t = currentTurn; t && !t->passed_) {
        t->passed_ = true;
        t->turnstile_.pass(t->ticket_);
    }
}

}  // namespace corvan::service
