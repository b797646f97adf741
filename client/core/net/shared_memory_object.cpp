#include "client/core/net/shared_memory_object.h"

namespace corvan::client {

SharedMemoryObject::SharedMemoryObject(const std::string& name, std::size_t size) : name_(name), size_(size) {
    if (name.size() > kMaxNameLength) {
        error_ = std::make_error_code(std::errc::filename_too_long);
        note_ = name + ": name too long";
        return;
    }
    section_ = platform::SharedSection::openTrusted(name, size, error_, note_);
}

SharedMemoryObject::~SharedMemoryObject() = default;

}  // namespace corvan::client
