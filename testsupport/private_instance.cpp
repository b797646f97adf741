#include "testsupport/private_instance.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace corvan::testing {

TempFolder::TempFolder(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = (std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempFolder::write(const std::string& name, const std::string& contents) const {
    const auto file = path_ / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value != nullptr) ::setenv(name_.c_str(), value, 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

PrivateInstance::PrivateInstance(const std::string& prefix) : folder_(prefix) {
    static std::atomic<unsigned> counter{0};
    name_ = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    for (const auto& dir : {runtimeDir(), dataDir(), logDir()}) std::filesystem::create_directory(dir);
    env_.push_back(std::make_unique<ScopedEnv>("CORVAN_INSTANCE", name_.c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("CORVAN_RUNTIME_DIR", runtimeDir().c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("CORVAN_DATA_DIR", dataDir().c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("CORVAN_LOG_DIR", logDir().c_str()));
}

PrivateInstance::~PrivateInstance() {
    while (!env_.empty()) env_.pop_back();  // put back in the reverse order
}

}  // namespace corvan::testing
