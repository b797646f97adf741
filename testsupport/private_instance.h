// Temporary folders and a private instance for tests that run beside other
// tests (and other test programs) on one machine.
//
// TempFolder       a fresh folder from mkdtemp under $TMPDIR (or /tmp),
//                  removed with everything in it when the object goes.
// PrivateInstance  a TempFolder plus an instance of its own: it sets
//                  CORVAN_INSTANCE (a name with the process id in it),
//                  CORVAN_RUNTIME_DIR, CORVAN_DATA_DIR and CORVAN_LOG_DIR to
//                  folders inside it, and puts the previous values back when
//                  it goes. Environment variables are per process: one
//                  PrivateInstance at a time, made and dropped on the main
//                  thread (a fixture's SetUp/TearDown).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvan::testing {

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "corvan-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Writes a file inside the folder (bytes as given) and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& contents) const;

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the object's lifetime (nullptr unsets).
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

class PrivateInstance {
public:
    explicit PrivateInstance(const std::string& prefix = "corvan-test");
    ~PrivateInstance();
    PrivateInstance(const PrivateInstance&) = delete;
    PrivateInstance& operator=(const PrivateInstance&) = delete;

    const std::string& name() const { return name_; }
    const std::filesystem::path& root() const { return folder_.path(); }
    std::filesystem::path runtimeDir() const { return root() / "run"; }
    std::filesystem::path dataDir() const { return root() / "data"; }
    std::filesystem::path logDir() const { return root() / "log"; }

private:
    TempFolder folder_;
    std::string name_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace corvan::testing
