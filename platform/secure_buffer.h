// Buffers for secrets (keys, passwords, access codes, the text of the
// configuration file): their bytes are wiped with OPENSSL_cleanse whenever
// the memory that held them is given back, so a secret does not linger in
// freed heap blocks.
//
//   SecureBytes   a std::vector<uint8_t> whose storage is wiped when it is
//                 freed (destruction, growth, shrink_to_fit).
//   SecretString  a string that wipes its storage, including the in-object
//                 buffer of short strings, when it changes or goes.
//   WipedBytes<N> a fixed array of N bytes on the stack, wiped when it goes.
//   ScopedWipe    wipes a caller's fixed array or struct when the scope ends.
//
// A copy made on purpose (a std::string handed to an interface that wants
// one) is the caller's to wipe; these types cannot follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvan::platform {

// Overwrites n bytes with zeros in a way the compiler does not drop.
void secureWipe(void* p, std::size_t n) noexcept;

template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secureWipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text) : s_(text.data(), text.size()) {}
    SecretString(const SecretString& other) : s_(other.s_) {}
    SecretString(SecretString&& other) noexcept : s_(std::move(other.s_)) { other.clear(); }
    SecretString& operator=(const SecretString& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            clear();
            s_.swap(other.s_);
        }
        return *this;
    }
    ~SecretString() { clear(); }

    void assign(std::string_view text) {
        clear();
        s_.assign(text.data(), text.size());
    }
    // Wipes the whole storage (short strings live inside the object).
    void clear() noexcept {
        secureWipe(s_.data(), s_.capacity());
        s_.clear();
    }

    std::string_view view() const noexcept { return {s_.data(), s_.size()}; }
    const char* c_str() const noexcept { return s_.c_str(); }
    const char* data() const noexcept { return s_.data(); }
    std::size_t size() const noexcept { return s_.size(); }
    bool empty() const noexcept { return s_.empty(); }

    friend bool operator==(const SecretString& a, std::string_view b) noexcept { return a.view() == b; }

private:
    std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> s_;
};

// Wipes [p, p + n) when the scope ends; for fixed arrays and structs that
// hold key material on the stack.
class ScopedWipe {
public:
    ScopedWipe(void* p, std::size_t n) noexcept : p_(p), n_(n) {}
    template <class T>
    explicit ScopedWipe(T& object) noexcept : p_(&object), n_(sizeof(T)) {}
    ~ScopedWipe() { secureWipe(p_, n_); }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    void* p_;
    std::size_t n_;
};

template <std::size_t N>
struct WipedBytes {
    std::uint8_t bytes[N] = {};
    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { secureWipe(bytes, N); }
};

// Wipes and empties a standard container of bytes or characters that held
// a secret.
template <class Container>
void wipeAndClear(Container& c) noexcept {
    if (!c.empty()) secureWipe(c.data(), c.size() * sizeof(*c.data()));
    c.clear();
}

}  // namespace corvan::platform
