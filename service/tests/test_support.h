// Small file helpers of the service tests (temporary folders come from the
// shared test-support library).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/private_instance.h"

namespace corvan::service::test {

using TempFolder = corvan::testing::TempFolder;

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace corvan::service::test
