// The engine's small lists (policy lists, the packet queue, key FIFOs):
// values are pointers the caller owns; a list never frees them.
//
// A pop that finds a null value reports it to gips_Error.txt (when the list
// was given the diagnostic files) and returns null, as every pop of the
// engine does.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "service/log/diag_files.h"

namespace corvan::service {

template <typename T>
class EngineList {
public:
    explicit EngineList(DiagnosticFiles* errors = nullptr) : errors_(errors) {}

    void pushBack(T* value) { items_.push_back(value); }
    void pushFront(T* value) { items_.push_front(value); }
    T* popFront() {
        if (items_.empty()) return nullptr;
        T* v = items_.front();
        items_.pop_front();
        if (!v && errors_) errors_->reportNullListValue(items_.size());
        return v;
    }
    // Unlinks and returns the first value for which equal(value) holds.
    template <typename Pred>
    T* removeFirst(Pred equal) {
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (*it && equal(**it)) {
                T* v = *it;
                items_.erase(it);
                return v;
            }
        }
        return nullptr;
    }
    template <typename F>
    void forEach(F&& f) const {
        for (T* v : items_) f(v);
    }
    void clear() { items_.clear(); }
    size_t count() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

private:
    std::deque<T*> items_;
    DiagnosticFiles* errors_;
};

// The same under a lock of its own; each call holds it for one operation.
template <typename T>
class LockedList {
public:
    explicit LockedList(DiagnosticFiles* errors = nullptr) : list_(errors) {}

    void pushBack(T* value) {
        std::lock_guard g(mutex_);
        list_.pushBack(value);
    }
    T* popFront() {
        std::lock_guard g(mutex_);
        return list_.popFront();
    }
    void clear() {
        std::lock_guard g(mutex_);
        list_.clear();
    }
    size_t count() {
        std::lock_guard g(mutex_);
        return list_.count();
    }

private:
    std::mutex mutex_;
    EngineList<T> list_;
};

}  // namespace corvan::service
