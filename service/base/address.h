// Address helpers and the comparators of the engine's keyed tables.
//
// Inside the engine IPv4 addresses are kept in network byte order, as they
// stand in packets: the first octet is the lowest byte in memory. The
// helpers below name the order they take.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvan::service {

// "a.b.c.d" to a u32 in network byte order; each number is kept as one
// octet (its low 8 bits). Empty text, or text that is not four numbers
// separated by dots, gives 0.
uint32_t ParseDottedQuad(std::string_view text);
// A u32 in network byte order as "a.b.c.d".
std::string FormatIpv4(uint32_t networkOrder);
// The same text, built octet by octet.
std::string FormatDottedQuad(uint32_t networkOrder);

// True when `address` is in the zero-ended list (at most `capacity` entries
// are looked at).
bool IsInAddressList(const uint32_t* list, size_t capacity, uint32_t address);
// low <= address <= high, all three compared in host byte order.
bool AddressInRange(uint32_t address, uint32_t low, uint32_t high);

// Comparators of the locked trees: (item a, item b, parameter) -> <0, 0, >0.
// Each looks only at the leading fields of its items.
int CompareU32(const void* a, const void* b, void* param);       // first u32, unsigned
int CompareInt(const void* a, const void* b, void* param);       // first u32 as signed
int CompareIpBytes(const void* a, const void* b, void* param);   // 4 octets, first most significant
// {u32 outer address, u16 outer port, (2 bytes), u32 inner address}:
// outer address (unsigned), then outer port, then inner address.
int CompareNatRealKey(const void* a, const void* b, void* param);

}  // namespace corvan::service
