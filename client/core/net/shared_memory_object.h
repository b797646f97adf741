// One named shared memory section mapped into a mailbox user, on the
// platform's shared sections: the same names, sizes and instance prefix as
// the service. Only the service makes the sections; a user opens one only
// when it and its folder belong to root or to the user's own account, nobody
// else may make names in the folder and others have no right to the file
// (platform::SharedSection::openTrusted), and never creates one.
//
// A section that is missing, refused or cannot be mapped leaves the object
// empty: handle() is null and view() is null; error() and note() say why. A
// section name longer than 259 characters is refused the same way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "platform/shared_section.h"

namespace corvan::client {

class SharedMemoryObject {
public:
    static constexpr std::size_t kMaxNameLength = 259;

    // Opens the section `name` of `size` bytes and maps it.
    SharedMemoryObject(const std::string& name, std::size_t size);
    ~SharedMemoryObject();
    SharedMemoryObject(const SharedMemoryObject&) = delete;
    SharedMemoryObject& operator=(const SharedMemoryObject&) = delete;

    // Non-null once the section exists and is mapped.
    platform::SharedSection* handle() const { return section_.get(); }
    std::uint8_t* view() const { return section_ ? section_->data() : nullptr; }
    const std::string& name() const { return name_; }
    // The size asked for; 0 while the section does not exist.
    std::size_t size() const { return section_ ? size_ : 0; }
    const std::error_code& error() const { return error_; }
    // The object's name and the reason it is empty; "" when it is mapped.
    const std::string& note() const { return note_; }

private:
    std::string name_;
    std::size_t size_;
    std::unique_ptr<platform::SharedSection> section_;
    std::error_code error_;
    std::string note_;
};

}  // namespace corvan::client
