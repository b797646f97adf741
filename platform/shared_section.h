// Named shared memory sections shared by the service and its users.
//
// A section is a regular file of an exact size, mapped read and write, in a
// folder of the machine runtime folder where only the service makes names:
//
//   <runtime>                          machineRuntimeDir() (/run/<instance>,
//                                      or CORVAN_RUNTIME_DIR): the service's,
//                                      writable by nobody else
//   <runtime>/sections/                owner the service's user (root), group
//                                      the lock group, mode 0750
//   <runtime>/sections/<instance>.<n>  one file per section: owner and group
//                                      as the folder, mode 0660, every page
//                                      allocated; <n> is the caller's name
//                                      without a "Global\" or "Local\" prefix
//                                      ('/' and '\' become '_')
//
// Others (members of the lock group among them) can neither make, rename nor
// remove a name in either folder, so nobody can squat, race or swap a
// section; members reach the files through the group's search right and map
// them by path; everybody else opens nothing.
//
// Only the service makes sections (create()). It first makes sure of the
// runtime folder (a real folder of its own or root's; one of its own that
// others may write in is closed to them; one it cannot close stops it with
// the reason) and of the section folder: anything at that name that is not
// exactly the folder above (another owner, mode or group, a link, a file) is
// moved aside or removed and the folder made anew. Then a file under the
// section's name is kept only when it is the service's own plain file of the
// exact size, mode 0660, the lock group and one link; anything else is
// removed (a directory moved aside) and the file made anew with O_EXCL. Every
// page is allocated when it is made (posix_fallocate): a full file system is
// an error then, never a SIGBUS at the first touch later.
//
// Users of the section (the client, the policy feed) only open what is there
// (openTrusted()): the section folder must be a real folder of root or of
// their own user that nobody else may write in, the file a plain file (not a
// link) of root or their own user, of the exact size, with no right for
// others. They never create one.
//
// A member may still shrink, grow or rewrite a section's file: the group may
// write it. Every mapping is guarded
// (section_fault.h): a touch of a page the file no longer has puts zero
// pages over the whole mapping and marks it damaged() instead of ending the
// process with SIGBUS. The service looks at its sections with problem() and
// makes them anew (create()); users open them again (openTrusted()), and
// until then fail their exchange with that reason.
//
// Words that one process writes and another polls (a block's full flag, a
// published port) go through load()/store(), which are acquire/release
// atomics: a reader that sees the flag set also sees the payload written
// before it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/section_fault.h"

namespace corvan::platform {

class SharedSection {
public:
    // The service's side: creates the section `name` of `size` bytes (or
    // keeps its own, see above). `note` says what was replaced ("" when
    // nothing was); on failure it names the object and why (for instance a
    // runtime folder others may write in) and the result is null.
    static std::unique_ptr<SharedSection> create(const std::string& name, std::size_t size, std::error_code& ec,
                                                 std::string& note);
    // A user's side: opens the existing section `name` of exactly `size`
    // bytes when it and its folder pass the checks above. Null otherwise,
    // with `ec` set (no_such_file_or_directory when there is none,
    // permission_denied when it is refused or closed to this user,
    // invalid_argument for another size) and `note` naming the object and
    // the reason.
    static std::unique_ptr<SharedSection> openTrusted(const std::string& name, std::size_t size,
                                                      std::error_code& ec, std::string& note);
    // Removes the name (mappings that are open stay valid). Missing is fine.
    static bool unlink(const std::string& name, std::error_code& ec);
    // The folder of the current instance's sections.
    static std::filesystem::path folder();
    // The file name in folder() for `name` in the current instance.
    static std::string objectName(const std::string& name);
    // folder() / objectName(name).
    static std::filesystem::path path(const std::string& name);
    // The identity (device and inode) of the object now under `name`; false
    // when there is none.
    static bool identify(const std::string& name, dev_t& device, ino_t& inode);

    ~SharedSection();
    SharedSection(const SharedSection&) = delete;
    SharedSection& operator=(const SharedSection&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // The section's path.
    const std::string& name() const { return name_; }
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

    // True once somebody cut the file short under the mapping: the mapping
    // shows zeros now and writes to it reach nobody.
    bool damaged() const;
    // What is wrong with the section now, "" when nothing: the mapping
    // damaged, or the file under its name gone, another one, or of another
    // size, mode, owner, group or link count than the one mapped. A line
    // that names the path, for the log.
    std::string problem() const;

    // Acquire load and release store of the aligned 32-bit word at `offset`.
    std::uint32_t load(std::size_t offset) const;
    void store(std::size_t offset, std::uint32_t value) const;

private:
    SharedSection(std::uint8_t* data, std::size_t size, std::string name, const struct stat& made);
    static std::unique_ptr<SharedSection> map(int fd, std::size_t size, std::string object, std::error_code& ec);
    std::atomic_ref<std::uint32_t> word(std::size_t offset) const;

    std::uint8_t* data_;
    std::size_t size_;
    std::string name_;
    dev_t device_;
    ino_t inode_;
    // The file as it was mapped.
    mode_t mode_;
    uid_t owner_;
    gid_t group_;
    nlink_t links_;
    section_fault::Watch* watch_;
};

}  // namespace corvan::platform
