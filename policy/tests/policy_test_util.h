// Shared helpers of the policy tests: golden files, the golden records and
// a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "policy/policy_public_struct.h"
#include "testsupport/private_instance.h"
#include "testsupport/vector_file.h"

namespace corvan::policy::testutil {

using Bytes = std::vector<std::uint8_t>;

// The password the golden files are sealed under.
inline constexpr const char* kGoldenPassword = "Zq!7mW_x2%&%&L905 r#Tt%&%&9UV;";

inline std::string dataPath(const std::string& name) {
    return std::string(CORVAN_TEST_DATA_DIR) + "/" + name;
}

inline std::string readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Bytes readBytes(const std::filesystem::path& path) {
    const std::string s = readRaw(path.string());
    return Bytes(s.begin(), s.end());
}

inline void writeBytes(const std::filesystem::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// A golden file of hex lines.
inline Bytes readHex(const std::string& name) { return corvan::testing::readHexFile(dataPath(name)); }

inline Bytes bytesOf(const PolicyPublicStruct& r) {
    return Bytes(r.bytes().begin(), r.bytes().end());
}

// The fully populated record of the golden files: every field its own value.
inline PolicyPublicStruct fullRecord() {
    PolicyPublicStruct r;
    r.assign(3000000001u, 1, 2, 3, "ABCDEFGHIJ", 0x15, 0x16, 0x1818, 3, "3232235777-3232235876", 2,
             "3232235777", 8, 17, "12345678901", "443", 58852, 59880,
             "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "integrity key text", 0x14,
             0x24, 4042388211u, 996, 0x0A0B, 0x0700000Au, 0x0C0D, 0x0101A8C0u, 0x0E0F, 0x0201A8C0u);
    return r;
}

// Record i (0-based) of the five-record golden envelope.
inline PolicyPublicStruct numberedRecord(int i) {
    PolicyPublicStruct r = fullRecord();
    r.ID = std::uint32_t(i + 1);
    r.PolicyOrder = std::uint16_t(5 - i);
    setText(r.Name, "policy " + std::to_string(i + 1));
    return r;
}

inline Bytes concat(const std::vector<PolicyPublicStruct>& records) {
    Bytes out;
    for (const auto& r : records) out.insert(out.end(), r.bytes().begin(), r.bytes().end());
    return out;
}

// A fresh folder under the test temporary directory, removed afterwards.
using TempDir = corvan::testing::TempFolder;

}  // namespace corvan::policy::testutil
