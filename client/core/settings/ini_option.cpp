#include "client/core/settings/ini_option.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/named_lock.h"
#include "common/simple_ini.h"

namespace corvan::client::settings {

struct IniOption::Document {
    CSimpleIniA ini{true, false, false};  // UTF-8, one value per key, no multi-line values
};

namespace {

std::string longText(std::int32_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(value));
    return buf;
}

std::string doubleText(double value) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", value);
    return buf;
}

}  // namespace

IniOption::IniOption(std::string path) : path_(std::move(path)), doc_(std::make_unique<Document>()) {
    std::error_code ec;
    lock_ = platform::NamedLock::open(kIniLockName, ec);
    if (!lock_) lockError_ = ec.value() != 0 ? ec.value() : EIO;
    reload();
}

IniOption::~IniOption() = default;

bool IniOption::lock() {
    if (!lock_) {
        std::printf("OpenMutex error: %d\n", lockError_);
        std::fflush(stdout);
        return false;
    }
    return lock_->lock(-1) == platform::LockResult::Acquired;
}

void IniOption::unlock() {
    if (lock_) lock_->unlock();
}

bool IniOption::load(Document& into) {
    into.ini.Reset();
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return !ec;  // no file: an empty document
    std::ifstream in(path_, std::ios::binary);
    if (!in) return false;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    return into.ini.LoadData(data) >= 0;
}

bool IniOption::writeFile(Document& doc) {
    std::string data;
    if (doc.ini.Save(data, true) < 0) return false;
    // Written beside the file, then renamed over it: a reader never sees a
    // half-written file and a failed write leaves the old one.
    const std::filesystem::path target(path_);
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    std::string tmpl = (dir / (target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    struct stat st {};
    const mode_t mode = ::stat(path_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0;
    const char* p = data.data();
    std::size_t left = data.size();
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(tmpl.c_str(), path_.c_str()) == 0;
    if (!ok) ::unlink(tmpl.c_str());
    return ok;
}

bool IniOption::reload() {
    if (!lock()) return false;
    auto fresh = std::make_unique<Document>();
    bool ok = false;
    try {
        ok = load(*fresh);
        for (const auto& c : pending_)
            if (ok) ok = fresh->ini.SetValue(c.section.c_str(), c.key.c_str(), c.value.c_str()) >= 0;
    } catch (...) {
        ok = false;
    }
    unlock();
    if (!ok) fresh->ini.Reset();
    doc_ = std::move(fresh);
    return ok;
}

bool IniOption::set(std::string section, std::string key, std::string value) {
    if (doc_->ini.SetValue(section.c_str(), key.c_str(), value.c_str()) < 0) return false;
    pending_.push_back(Change{std::move(section), std::move(key), std::move(value)});
    if (!lock()) return false;
    auto fresh = std::make_unique<Document>();
    bool ok = false;
    try {
        ok = load(*fresh);
        for (const auto& c : pending_)
            if (ok) ok = fresh->ini.SetValue(c.section.c_str(), c.key.c_str(), c.value.c_str()) >= 0;
        if (ok) ok = writeFile(*fresh);
    } catch (...) {
        ok = false;
    }
    unlock();
    if (!ok) return false;
    doc_ = std::move(fresh);
    pending_.clear();
    return true;
}

bool IniOption::setValue(std::string section, std::string key, std::string value) {
    return set(std::move(section), std::move(key), std::move(value));
}

bool IniOption::setLongValue(std::string section, std::string key, std::int32_t value) {
    return set(std::move(section), std::move(key), longText(value));
}

bool IniOption::setDoubleValue(std::string section, std::string key, double value) {
    return set(std::move(section), std::move(key), doubleText(value));
}

bool IniOption::setBoolValue(std::string section, std::string key, bool value) {
    return set(std::move(section), std::move(key), value ? "true" : "false");
}

std::string IniOption::getValue(std::string section, std::string key, std::string defaultValue) {
    const char* v = doc_->ini.GetValue(section.c_str(), key.c_str(), nullptr);
    return v != nullptr ? std::string(v) : defaultValue;
}

std::int32_t IniOption::getLongValue(std::string section, std::string key, std::int32_t defaultValue) {
    return static_cast<std::int32_t>(doc_->ini.GetLongValue(section.c_str(), key.c_str(), defaultValue));
}

double IniOption::getDoubleValue(std::string section, std::string key, double defaultValue) {
    return doc_->ini.GetDoubleValue(section.c_str(), key.c_str(), defaultValue);
}

bool IniOption::getBoolValue(std::string section, std::string key, bool defaultValue) {
    return doc_->ini.GetBoolValue(section.c_str(), key.c_str(), defaultValue);
}

std::vector<std::string> IniOption::getAllSections() {
    if (!reload()) return {};
    CSimpleIniA::TNamesDepend sections;
    doc_->ini.GetAllSections(sections);
    sections.sort(CSimpleIniA::Entry::LoadOrder());
    std::vector<std::string> names;
    for (const auto& s : sections) names.emplace_back(s.pItem);
    return names;
}

}  // namespace corvan::client::settings
