#include "client/settings/diagnostics/dhcp_lease.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

namespace corvan::client::diagnostics {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == ';'))
        s.remove_suffix(1);
    return s;
}

bool isDottedAddress(std::string_view s) {
    if (s.size() >= INET_ADDRSTRLEN) return false;
    in_addr a{};
    return ::inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

std::optional<int64_t> number(std::string_view s) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
}

// "W YYYY/MM/DD HH:MM:SS" in UTC, as dhclient writes its times.
std::optional<int64_t> dhclientTime(std::string_view s) {
    std::tm tm{};
    int weekday = 0;
    const std::string text(s);
    if (std::sscanf(text.c_str(), "%d %d/%d/%d %d:%d:%d", &weekday, &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 7)
        return std::nullopt;
    if (tm.tm_year < 1970 || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 60)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(::timegm(&tm));
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

std::optional<DhcpLease> parseNetworkdLease(std::string_view text, int64_t written) {
    DhcpLease lease;
    int64_t lifetime = -1;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const size_t eq = line.find('=');
        if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "SERVER_ADDRESS" && isDottedAddress(value)) lease.server = std::string(value);
        if (key == "LIFETIME") lifetime = number(value).value_or(-1);
    }
    if (lease.server.empty()) return std::nullopt;
    lease.obtained = written;
    lease.expires = lifetime >= 0 ? written + lifetime : 0;
    return lease;
}

std::optional<DhcpLease> parseDhclientLeases(std::string_view text, const std::string& interfaceName) {
    std::optional<DhcpLease> found;
    // One block at a time: "lease {" up to its closing "}".
    for (size_t at = text.find("lease {"); at != std::string_view::npos; at = text.find("lease {", at + 1)) {
        const size_t close = text.find('}', at);
        if (close == std::string_view::npos) break;  // a block cut short
        std::string_view block = text.substr(at + 7, close - at - 7);
        std::string iface, server;
        std::optional<int64_t> expire, leaseTime;
        while (!block.empty()) {
            const size_t end = block.find('\n');
            const std::string_view line = trim(block.substr(0, end));
            block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 1);
            auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
                if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
                return trim(line.substr(prefix.size()));
            };
            if (auto name0 = after("interface ")) {
                std::string_view name = *name0;
                if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
                iface = std::string(name);
            } else if (auto id = after("option dhcp-server-identifier ")) {
                if (isDottedAddress(*id)) server = std::string(*id);
            } else if (auto seconds = after("option dhcp-lease-time ")) {
                leaseTime = number(*seconds);
            } else if (auto when = after("expire ")) {
                expire = dhclientTime(*when);
            }
        }
        if (iface != interfaceName || server.empty()) continue;
        DhcpLease lease;
        lease.server = server;
        lease.expires = expire.value_or(0);
        lease.obtained = (expire && leaseTime && *leaseTime <= *expire) ? *expire - *leaseTime : 0;
        found = lease;  // later blocks are newer
    }
    return found;
}

std::optional<DhcpLease> findDhcpLease(const std::string& interfaceName, uint32_t index,
                                       const std::filesystem::path& networkdDir,
                                       const std::filesystem::path& dhclientDir) {
    const std::filesystem::path networkd = networkdDir / std::to_string(index);
    struct stat st {};
    if (index != 0 && ::stat(networkd.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (auto lease = parseNetworkdLease(readFile(networkd), st.st_mtime)) return lease;
    }
    std::optional<DhcpLease> newest;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dhclientDir, ec)) {
        if (!entry.is_regular_file(ec) || entry.path().extension() != ".leases") continue;
        auto lease = parseDhclientLeases(readFile(entry.path()), interfaceName);
        if (lease && (!newest || lease->expires > newest->expires)) newest = lease;
    }
    return newest;
}

}  // namespace corvan::client::diagnostics
