// Named shared memory sections shared by the service and the client.
//
// A section is a POSIX shared memory object of an exact size, mapped read and
// write. Its name is the caller's name without a "Global\" or "Local\"
// prefix, with the instance name in front, so two instances (and tests
// running in parallel) never share a section. Either side may create it; the
// other opens it. The creator gives it mode 0660 and the instance's lock
// group, so the service and the interactive users of that group can both use
// it.
//
// Words that one process writes and another polls (a block's full flag, a
// published port) go through load()/store(), which are acquire/release
// atomics: a reader that sees the flag set also sees the payload written
// before it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace corvan::platform {

class SharedSection {
public:
    // Creates or opens the section `name` of `size` bytes. An existing section
    // of another size is refused (errc::invalid_argument): both sides must
    // agree on the layout.
    static std::unique_ptr<SharedSection> open(const std::string& name, std::size_t size,
                                               std::error_code& ec);
    // Removes the name (mappings that are open stay valid). Missing is fine.
    static bool unlink(const std::string& name, std::error_code& ec);
    // The shared memory object name for `name` in the current instance.
    static std::string objectName(const std::string& name);

    ~SharedSection();
    SharedSection(const SharedSection&) = delete;
    SharedSection& operator=(const SharedSection&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    const std::string& name() const { return name_; }

    // Acquire load and release store of the aligned 32-bit word at `offset`.
    std::uint32_t load(std::size_t offset) const;
    void store(std::size_t offset, std::uint32_t value) const;

private:
    SharedSection(std::uint8_t* data, std::size_t size, std::string name)
        : data_(data), size_(size), name_(std::move(name)) {}
    std::atomic_ref<std::uint32_t> word(std::size_t offset) const;

    std::uint8_t* data_;
    std::size_t size_;
    std::string name_;
};

}  // namespace corvan::platform
