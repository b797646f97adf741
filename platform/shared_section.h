// Named shared memory sections shared by the service and its users.
//
// A section is a POSIX shared memory object of an exact size, mapped read and
// write. Its name is the caller's name without a "Global\" or "Local\"
// prefix, with the instance name in front, so two instances (and tests
// running in parallel) never share a section.
//
// Only the service makes sections, and it makes them so that nobody else can
// have made them first (create()): an object already under the name is kept
// only when it is the service's own, of the exact size, mode 0660 and the
// instance's lock group; anything else (another owner, a wider mode, another
// size, not a plain object) is removed (what unlink cannot remove, such as a
// directory, is moved aside) and the section is created anew with O_EXCL,
// then given the lock group and mode 0660. A name that is filled again each
// time it is cleared fails after a few rounds. Every page of a section is
// allocated when it is made (posix_fallocate): a full /dev/shm is an error
// then, never a SIGBUS at the first touch later. Users of the section (the
// client, the policy feed) only open what is there (openTrusted()), and only
// when it belongs to root or to their own user and nobody outside its owner
// and group may write it; they never create one.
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
    // The service's side: creates the section `name` of `size` bytes (or
    // keeps its own, see above). `note` says what was replaced ("" when
    // nothing was); on failure it names the object and why (for instance a
    // planted object this process may not remove) and the result is null.
    static std::unique_ptr<SharedSection> create(const std::string& name, std::size_t size, std::error_code& ec,
                                                 std::string& note);
    // A user's side: opens the existing section `name` of exactly `size`
    // bytes when it is a plain object owned by root or by this process's
    // user and not writable by others. Null otherwise, with `ec` set
    // (no_such_file_or_directory when there is none, permission_denied when
    // it is refused, invalid_argument for another size) and `note` naming the
    // object and the reason.
    static std::unique_ptr<SharedSection> openTrusted(const std::string& name, std::size_t size,
                                                      std::error_code& ec, std::string& note);
    // Removes the name (mappings that are open stay valid). Missing is fine.
    static bool unlink(const std::string& name, std::error_code& ec);
    // The shared memory object name for `name` in the current instance.
    static std::string objectName(const std::string& name);
    // The identity (device and inode) of the object now under `name`; false
    // when there is none.
    static bool identify(const std::string& name, dev_t& device, ino_t& inode);

    ~SharedSection();
    SharedSection(const SharedSection&) = delete;
    SharedSection& operator=(const SharedSection&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    const std::string& name() const { return name_; }
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

    // Acquire load and release store of the aligned 32-bit word at `offset`.
    std::uint32_t load(std::size_t offset) const;
    void store(std::size_t offset, std::uint32_t value) const;

private:
    SharedSection(std::uint8_t* data, std::size_t size, std::string name, dev_t device, ino_t inode)
        : data_(data), size_(size), name_(std::move(name)), device_(device), inode_(inode) {}
    static std::unique_ptr<SharedSection> map(int fd, std::size_t size, std::string object, std::error_code& ec);
    std::atomic_ref<std::uint32_t> word(std::size_t offset) const;

    std::uint8_t* data_;
    std::size_t size_;
    std::string name_;
    dev_t device_;
    ino_t inode_;
};

}  // namespace corvan::platform
