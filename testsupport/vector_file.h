// Files of test vectors and golden data, one reader for all tests.
//
// A vector file holds records separated by blank lines; each line of a
// record reads "name = value" (blanks around both trimmed), and a line
// starting with '#' is a comment:
//
//   # AES-128, FIPS-197 C.1
//   key = 000102030405060708090a0b0c0d0e0f
//   in  = 00112233445566778899aabbccddeeff
//   out = 69c4e0d86a7b0430d8cdb78070b4c55a
//
// A line of another form, or a name given twice in one record, makes the
// reader throw with the file and line.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testsupport/hex.h"

namespace corvan::testing {

struct VectorRecord {
    std::size_t line = 0;  // where the record starts, for messages
    std::map<std::string, std::string> fields;

    bool has(const std::string& name) const { return fields.count(name) != 0; }
    // The value; throws std::out_of_range naming the field and line.
    const std::string& at(const std::string& name) const;
    // The value read as hex.
    Bytes bytes(const std::string& name) const { return fromHex(at(name)); }
};

std::vector<VectorRecord> readVectorFile(const std::filesystem::path& file);
std::vector<VectorRecord> parseVectors(const std::string& text, const std::string& source = "vectors");

// The whole file as it is; throws std::runtime_error when it cannot be read.
std::string readTextFile(const std::filesystem::path& file);
// A golden file of hex digits (blanks and line breaks between them).
Bytes readHexFile(const std::filesystem::path& file);

}  // namespace corvan::testing
