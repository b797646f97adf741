#include "service/base/address.h"

#include <cstdio>
#include <cstring>

namespace corvan::service {

namespace {

uint32_t load32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

template <typename T>
int order(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Network order to host order without depending on the host's byte order.
uint32_t toHost(uint32_t networkOrder) {
    uint8_t b[4];
    std::memcpy(b, &networkOrder, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace

uint32_t ParseDottedQuad(std::string_view text) {
    if (text.empty()) return 0;
    std::string s(text);
    int o[4];
    char tail;
    if (std::sscanf(s.c_str(), "%d.%d.%d.%d%c", &o[0], &o[1], &o[2], &o[3], &tail) != 4) return 0;
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(o[i]);
    return load32(bytes);
}

std::string FormatIpv4(uint32_t networkOrder) {
    uint8_t b[4];
    std::memcpy(b, &networkOrder, 4);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buf;
}

std::string FormatDottedQuad(uint32_t networkOrder) {
    uint8_t b[4];
    std::memcpy(b, &networkOrder, 4);
    std::string out;
    for (int i = 0; i < 4; ++i) {
        if (i) out += '.';
        out += std::to_string(b[i]);
    }
    return out;
}

bool IsInAddressList(const uint32_t* list, size_t capacity, uint32_t address) {
    for (size_t i = 0; i < capacity && list[i] != 0; ++i)
        if (list[i] == address) return true;
    return false;
}

bool AddressInRange(uint32_t address, uint32_t low, uint32_t high) {
    uint32_t a = toHost(address);
    return toHost(low) <= a && a <= toHost(high);
}

int CompareU32(const void* a, const void* b, void*) { return order(load32(a), load32(b)); }

int CompareInt(const void* a, const void* b, void*) {
    return order(static_cast<int32_t>(load32(a)), static_cast<int32_t>(load32(b)));
}

int CompareIpBytes(const void* a, const void* b, void*) {
    return order(toHost(load32(a)), toHost(load32(b)));
}

int CompareNatRealKey(const void* a, const void* b, void*) {
    auto pa = static_cast<const uint8_t*>(a);
    auto pb = static_cast<const uint8_t*>(b);
    if (int c = order(load32(pa), load32(pb))) return c;
    uint16_t porta, portb;
    std::memcpy(&porta, pa + 4, 2);
    std::memcpy(&portb, pb + 4, 2);
    if (int c = order(porta, portb)) return c;
    return order(load32(pa + 8), load32(pb + 8));
}

}  // namespace corvan::service
