// The engine's own policies: the six built-in port-792 tunnel policies and
// the optional SPAD text files (HSPAD.txt, GSPAD.txt) beside corvan.conf.
// Both fill the two priority lists, which are searched before everything else.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/settings.h"
#include "platform/secure_buffer.h"
#include "service/spad/spad.h"

namespace corvan::service {

inline constexpr uint16_t kBuiltinPort = 792;
inline constexpr size_t kBuiltinPassphraseLength = 32;

// The built-in pass phrase, [engine] builtin_passphrase. It gives no
// secrecy: every engine that talks to another holds the same value, so the
// built-in policies protect the engines' own traffic only against damage in
// transit and against peers without the value. It is a setting so that a
// site can choose its own.
std::optional<platform::SecretString> BuiltinPassphrase(const common::Settings& settings);

// Which half of the port-792 conversation the built-in policies serve,
// [engine] builtin_role. A client's policies tunnel its own connections to
// port 792 of a peer and take the peer's answers; a server's take those
// connections and tunnel the answers back. Two engines of the same role
// cannot hold a TCP connection on port 792 between them: each expects the
// other's packets to come from port 792. UDP is the same in both roles,
// since both ends send to port 792.
enum class BuiltinRole { Client, Server };

// "client" (also when the setting is missing or empty) or "server"; any other
// value is nullopt with `error` naming the setting, so that a misspelt role
// stops the service instead of silently choosing a half.
std::optional<BuiltinRole> ReadBuiltinRole(const common::Settings& settings, std::string& error);

// The 16-byte key of a pass phrase: pair k of characters gives byte k =
// 16 * v(first) + v(second) (8 bits), v(c) = c - '0' for digits, else
// c - 55, and 39 less when that is 16 or more.
std::array<uint8_t, 16> DeriveBuiltinKey(std::string_view passphrase);

// Builds the six built-in policies of `role` at the front of the priority
// lists. False (nothing added) when the pass phrase is not 32 characters.
bool AddBuiltinTunnelPolicies(Spad& spad, std::string_view passphrase, BuiltinRole role = BuiltinRole::Client);

// Reads SPAD text; policies are appended in text order to the priority
// lists, or to the ordinary inbound and outbound lists when `priority` is false.
void LoadSpadText(Spad& spad, std::string_view text, bool priority = true);
// Reads a SPAD file; false when it cannot be opened (the caller skips it).
bool LoadSpadFile(Spad& spad, const std::filesystem::path& file, bool priority = true);
// HSPAD.txt or GSPAD.txt in the folder of the configuration file.
std::filesystem::path SpadFilePath(std::string_view name);

}  // namespace corvan::service
