// The machine's configuration registry: roots, keys named by backslash
// paths, and typed values kept in insertion order. The process uses one
// Registry object; tests and the demo install their own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvan::platform {

enum class RegistryRoot { LocalMachine, CurrentUser };

enum class RegistryType : uint32_t { String = 1, Binary = 3, Dword = 4 };

struct RegistryValue {
    std::string name;
    RegistryType type = RegistryType::Binary;
    std::vector<uint8_t> data;  // Dword: 4 bytes little-endian; String: bytes without terminator
};

class Registry {
public:
    virtual ~Registry() = default;

    // The values of a key, in the order they were first written; nullopt when
    // the key does not exist (cannot be opened).
    virtual std::optional<std::vector<RegistryValue>> values(RegistryRoot root, const std::string& key) = 0;
    // Creates the key (and its parents) when needed and writes the value.
    virtual bool setValue(RegistryRoot root, const std::string& key, const RegistryValue& value) = 0;
    virtual bool createKey(RegistryRoot root, const std::string& key) = 0;
    virtual bool deleteValue(RegistryRoot root, const std::string& key, const std::string& name) = 0;
    virtual bool deleteKey(RegistryRoot root, const std::string& key) = 0;
    // Whether this process may write the root, asked without creating or
    // changing anything (a probe before offering an edit).
    virtual bool canWrite(RegistryRoot /*root*/) { return true; }

    std::optional<RegistryValue> value(RegistryRoot root, const std::string& key, const std::string& name);
    bool setDword(RegistryRoot root, const std::string& key, const std::string& name, uint32_t v);
    bool setString(RegistryRoot root, const std::string& key, const std::string& name, const std::string& v);
    std::optional<uint32_t> dword(RegistryRoot root, const std::string& key, const std::string& name);
    std::optional<std::string> string(RegistryRoot root, const std::string& key, const std::string& name);
};

// Keeps everything in memory; key names compare without regard to ASCII case,
// as registry keys do.
class MemoryRegistry final : public Registry {
public:
    std::optional<std::vector<RegistryValue>> values(RegistryRoot root, const std::string& key) override;
    bool setValue(RegistryRoot root, const std::string& key, const RegistryValue& value) override;
    bool createKey(RegistryRoot root, const std::string& key) override;
    bool deleteValue(RegistryRoot root, const std::string& key, const std::string& name) override;
    bool deleteKey(RegistryRoot root, const std::string& key) override;
    // Every root is writable unless a test says otherwise. The answer only
    // concerns canWrite(): writes still go through, so a test sees anything
    // a caller wrote in spite of a refusal.
    bool canWrite(RegistryRoot root) override;
    void setWritable(RegistryRoot root, bool writable);

private:
    struct Key {
        RegistryRoot root;
        std::string path;  // normalised: lower case, no leading or trailing backslash
        std::vector<RegistryValue> values;
    };
    Key* find(RegistryRoot root, const std::string& path);
    std::mutex mutex_;
    std::vector<Key> keys_;
    bool machineWritable_ = true;
    bool userWritable_ = true;
};

// The process-wide registry; a MemoryRegistry until one is installed.
Registry& processRegistry();
void installProcessRegistry(std::shared_ptr<Registry> registry);

}  // namespace corvan::platform
