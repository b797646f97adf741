#include "platform/section_fault.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace corvan::platform::section_fault {

// One guarded mapping. begin is 0 while the slot is free; the handler reads
// begin, then end, and touches nothing else but damaged.
struct Watch {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> damaged{false};
    bool used = false;  // under the registry's mutex
};

namespace {

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the handler reads these without a lock");

// Slots in chunks that are never freed, so the handler may walk them while
// a registration adds a chunk.
struct Chunk {
    Watch slots[64];
    std::atomic<Chunk*> next{nullptr};
};

Chunk g_first;
std::mutex g_registry;  // registrations and the installation
bool g_installed = false;  // under g_registry
std::atomic<bool> g_guarding{false};

// The action other SIGBUS signals go to: two copies, the one in use named by
// g_nextIndex, so a new one is written beside the one the handler may read.
struct sigaction g_next[2];
std::atomic<int> g_nextIndex{0};

Watch* find(std::uintptr_t address) {
    for (Chunk* chunk = &g_first; chunk != nullptr; chunk = chunk->next.load(std::memory_order_acquire)) {
        for (Watch& w : chunk->slots) {
            const std::uintptr_t begin = w.begin.load(std::memory_order_acquire);
            if (begin != 0 && address >= begin && address < w.end.load(std::memory_order_acquire)) return &w;
        }
    }
    return nullptr;
}

void restoreDefault(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
}

void onSigbus(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (info != nullptr && info->si_code == BUS_ADRERR) {
        if (Watch* w = find(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
            const std::uintptr_t begin = w->begin.load(std::memory_order_acquire);
            const std::uintptr_t end = w->end.load(std::memory_order_acquire);
            // The system call itself: a sanitizer's mmap wrapper would take the
            // new pages for a write of this thread's, racing the others'.
            const long zeros = ::syscall(SYS_mmap, begin, end - begin, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (zeros == static_cast<long>(begin)) {
                w->damaged.store(true, std::memory_order_release);
                errno = savedErrno;
                return;  // the faulting access runs again, on the zero pages
            }
        }
    }
    // Not a section's: what was there before the guard takes it.
    const struct sigaction& next = g_next[g_nextIndex.load(std::memory_order_acquire)];
    const bool hasHandler = (next.sa_flags & SA_SIGINFO) != 0
                                ? next.sa_sigaction != nullptr
                                : next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN;
    if (!hasHandler) {
        // The default action: a fault ends the process when the access runs
        // again, a sent signal once it is unblocked on return.
        restoreDefault(sig);
        raise(sig);
        errno = savedErrno;
        return;
    }
    if ((next.sa_flags & SA_RESETHAND) != 0) restoreDefault(sig);
    errno = savedErrno;
    if ((next.sa_flags & SA_SIGINFO) != 0) {
        next.sa_sigaction(sig, info, context);
    } else {
        next.sa_handler(sig);
    }
}

// Under g_registry.
void install() {
    if (g_installed) return;
    g_installed = true;
    struct sigaction action {};
    action.sa_sigaction = onSigbus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    sigaction(SIGBUS, &action, &previous);
    g_next[0] = previous;
    g_nextIndex.store(0, std::memory_order_release);
    g_guarding.store(true, std::memory_order_release);
}

}  // namespace

Watch* watch(void* begin, std::size_t length) {
    std::lock_guard<std::mutex> g(g_registry);
    install();
    Chunk* chunk = &g_first;
    for (;;) {
        for (Watch& w : chunk->slots) {
            if (w.used) continue;
            w.used = true;
            w.damaged.store(false, std::memory_order_relaxed);
            w.end.store(reinterpret_cast<std::uintptr_t>(begin) + length, std::memory_order_release);
            w.begin.store(reinterpret_cast<std::uintptr_t>(begin), std::memory_order_release);
            return &w;
        }
        Chunk* next = chunk->next.load(std::memory_order_acquire);
        if (next == nullptr) {
            next = new Chunk;  // kept for the life of the process
            chunk->next.store(next, std::memory_order_release);
        }
        chunk = next;
    }
}

void unwatch(Watch* watch) {
    if (watch == nullptr) return;
    std::lock_guard<std::mutex> g(g_registry);
    watch->begin.store(0, std::memory_order_release);
    watch->end.store(0, std::memory_order_release);
    watch->used = false;
}

bool damaged(const Watch* watch) { return watch != nullptr && watch->damaged.load(std::memory_order_acquire); }

bool chainBelow(const struct sigaction& next) {
    std::lock_guard<std::mutex> g(g_registry);
    if (!g_guarding.load(std::memory_order_acquire)) return false;
    const int spare = 1 - g_nextIndex.load(std::memory_order_relaxed);
    g_next[spare] = next;
    g_nextIndex.store(spare, std::memory_order_release);
    return true;
}

}  // namespace corvan::platform::section_fault
