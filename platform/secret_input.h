// Reading a secret (a PIN) without putting it on a command line, where
// every local user can read it: from a file only its owner can read, or
// from a stream such as standard input. Only the first line counts; its line
// end (LF or CR LF) is dropped. Every buffer that held the text is wiped.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/secure_buffer.h"

namespace corvan::platform {

// Reads the first line of `file`. Refused (false, `error` set) when the file
// is not a regular file, is a symbolic link, or grants any access to its
// group or to others (mode must be 0600 or stricter).
bool readSecretFile(const std::filesystem::path& file, SecretString& secret, std::string& error);

// Reads the first line from a descriptor such as standard input (at most
// 4096 bytes); false at the end of the input before any byte.
bool readSecretLine(int fd, SecretString& secret);

// On a terminal `fd`: writes `prompt` to it (standard error when the
// terminal cannot be written), reads one line with echo off, puts the
// terminal's settings back and ends the prompt's line. False, and nothing
// read or written, when `fd` is not a terminal; false at the end of the
// input.
bool promptSecret(int fd, std::string_view prompt, SecretString& secret);

// Overwrites argument `index` of the process's argument vector with zeros,
// so that /proc/<pid>/cmdline no longer shows it.
void wipeArgument(char** argv, int index);

}  // namespace corvan::platform
