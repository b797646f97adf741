// Option stores: SystemOption is an ini-style store of sections and keys,
// each key holding one text value that also reads and writes as an
// integer, a floating-point number or a boolean. IniOption keeps one ini
// file on disk through SimpleIni (UTF-8, names without regard to ASCII
// letter case, one value per key, a UTF-8 signature on every save); its file
// reads and writes take the named lock "iniFileHandleMutex", so stores of
// several processes never read a half-written file.
//
// Gets answer from the store's working copy, filled at construction and by
// getAllSections; they never read the file. A set reloads the file under
// the lock, applies its change, saves and makes the result the working
// copy, so a value another process saved in between is kept. When the set
// cannot reach the file (no lock, an unreadable file, a failed write) it
// changes the working copy, returns false and keeps the change pending: the
// next save that succeeds writes it.
//
// A store is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvan::platform {
class NamedLock;
}

namespace corvan::client::settings {

class SystemOption {
public:
    virtual bool setValue(std::string section, std::string key, std::string value) = 0;
    virtual bool setLongValue(std::string section, std::string key, std::int32_t value) = 0;
    virtual bool setDoubleValue(std::string section, std::string key, double value) = 0;
    virtual bool setBoolValue(std::string section, std::string key, bool value) = 0;
    virtual std::string getValue(std::string section, std::string key, std::string defaultValue) = 0;
    virtual std::int32_t getLongValue(std::string section, std::string key, std::int32_t defaultValue) = 0;
    virtual double getDoubleValue(std::string section, std::string key, double defaultValue) = 0;
    virtual bool getBoolValue(std::string section, std::string key, bool defaultValue) = 0;
    // Reloads the file; the section names in file order (empty when the
    // reload fails).
    virtual std::vector<std::string> getAllSections() = 0;
    virtual ~SystemOption() = default;
};

inline constexpr const char* kIniLockName = "iniFileHandleMutex";

class IniOption final : public SystemOption {
public:
    // Opens the named lock and loads the file; a missing file is an empty
    // document, a failed load leaves the document empty.
    explicit IniOption(std::string path);
    ~IniOption() override;
    IniOption(const IniOption&) = delete;
    IniOption& operator=(const IniOption&) = delete;

    bool setValue(std::string section, std::string key, std::string value) override;
    bool setLongValue(std::string section, std::string key, std::int32_t value) override;
    bool setDoubleValue(std::string section, std::string key, double value) override;
    bool setBoolValue(std::string section, std::string key, bool value) override;
    std::string getValue(std::string section, std::string key, std::string defaultValue) override;
    std::int32_t getLongValue(std::string section, std::string key, std::int32_t defaultValue) override;
    double getDoubleValue(std::string section, std::string key, double defaultValue) override;
    bool getBoolValue(std::string section, std::string key, bool defaultValue) override;
    std::vector<std::string> getAllSections() override;

    const std::string& path() const { return path_; }

private:
    struct Document;
    struct Change {
        std::string section, key, value;
    };

    bool reload();
    bool set(std::string section, std::string key, std::string value);
    // Takes the lock, printing "OpenMutex error: %d\n" when there is none.
    bool lock();
    void unlock();
    bool load(Document& into);
    bool writeFile(Document& doc);

    std::string path_;
    std::unique_ptr<Document> doc_;
    std::unique_ptr<platform::NamedLock> lock_;
    int lockError_ = 0;
    std::vector<Change> pending_;  // set on the working copy, not yet saved
};

}  // namespace corvan::client::settings
