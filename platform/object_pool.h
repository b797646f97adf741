// Memory for objects of one size that are made and freed at packet rate,
// mostly on different threads (a reader makes what the workers free).
//
// Free pieces are kept for reuse, at most kKeep, beyond that they go back to
// the heap. Each thread keeps up to two runs of its own and moves pieces
// between its cache and the shared list a run at a time, so the shared
// list's lock is taken once per run rather than once per object, and the
// heap's arenas are not passed between threads.
//
// Under the address sanitizer nothing is kept: every piece goes back to the
// heap at once, so a use after free is still caught.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "platform/short_lock.h"

namespace corvan::platform {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPoolObjects = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPoolObjects = false;
#else
inline constexpr bool kPoolObjects = true;
#endif
#else
inline constexpr bool kPoolObjects = true;
#endif

template <size_t Size>
class ObjectPool {
public:
    static constexpr size_t kKeep = 4096;
    static constexpr size_t kRun = 32;

    // A piece of Size bytes (aligned as operator new aligns).
    static void* take() {
        if constexpr (!kPoolObjects) return ::operator new(Size);
        Cache& c = tCache;
        if (c.count == 0) {
            if (c.ended) {
                void* one = nullptr;
                return shared().takeRun(&one, 1) ? one : ::operator new(Size);
            }
            tCacheEnd.armed = true;
            c.count = shared().takeRun(c.pieces, kRun);
            if (c.count == 0) return ::operator new(Size);
        }
        return c.pieces[--c.count];
    }

    // Gives back a piece from take(); null is ignored.
    static void give(void* p) noexcept {
        if (!p) return;
        if constexpr (!kPoolObjects) {
            ::operator delete(p);
            return;
        }
        Cache& c = tCache;
        if (c.ended) {
            shared().giveRun(&p, 1);
            return;
        }
        if (c.count == Cache::kSize) {
            c.count -= kRun;
            shared().giveRun(c.pieces + c.count, kRun);
        }
        if (c.count == 0) tCacheEnd.armed = true;
        c.pieces[c.count++] = p;
    }

private:
    class Shared {
    public:
        Shared() { free_.reserve(kKeep); }
        // Up to `count` pieces into `out`; how many it gave.
        size_t takeRun(void** out, size_t count) {
            std::lock_guard g(mutex_);
            size_t n = 0;
            for (; n < count && !free_.empty(); ++n) {
                out[n] = free_.back();
                free_.pop_back();
            }
            return n;
        }
        void giveRun(void* const* pieces, size_t count) noexcept {
            size_t i = 0;
            {
                std::lock_guard g(mutex_);
                for (; i < count && free_.size() < kKeep; ++i) free_.push_back(pieces[i]);
            }
            for (; i < count; ++i) ::operator delete(pieces[i]);
        }

    private:
        ShortLock mutex_;
        std::vector<void*> free_;
    };

    static Shared& shared() {
        // Never destroyed: pieces may be freed by threads that outlive
        // static destruction.
        static Shared* pool = new Shared;
        return *pool;
    }

    // A thread's own pieces. The cache is trivially destructible, so a piece
    // freed while the thread's or the process's objects are being destroyed
    // still finds it; the thread's ending gives its pieces back to the shared
    // list and sends later frees there directly.
    struct Cache {
        static constexpr size_t kSize = 2 * kRun;
        void* pieces[kSize];
        size_t count;
        bool ended;
    };
    struct CacheEnd {
        bool armed = false;  // set on the thread's first use, which registers the ending
        ~CacheEnd() {
            shared().giveRun(tCache.pieces, tCache.count);
            tCache.count = 0;
            tCache.ended = true;
        }
    };
    static inline thread_local Cache tCache{};
    static inline thread_local CacheEnd tCacheEnd;
};

}  // namespace corvan::platform
