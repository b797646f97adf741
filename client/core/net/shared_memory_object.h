// One named shared memory section mapped into the client, on the platform's
// shared sections: the same names, sizes, instance prefix and group as the
// service, so whichever side creates a section first, the other opens it.
//
// A section that cannot be created, opened or mapped leaves the object
// empty: handle() is null and view() is null; error() says why. A section
// name longer than 259 characters is refused the same way.
#pragma once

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

    // Creates or opens the section `name` of `size` bytes and maps it.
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

private:
    std::string name_;
    std::size_t size_;
    std::unique_ptr<platform::SharedSection> section_;
    std::error_code error_;
};

}  // namespace corvan::client
