// The client's ini option store on a file of arbitrary bytes: the load, the
// section list, reads of every section's keys in all four forms, and a set
// that rewrites the file. What a set stored, a new store on the same file
// reads back, and the sections of printable names the file had before are
// still there (names compare without letter case, as the store's do).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <strings.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/core/settings/ini_option.h"

namespace fs = std::filesystem;
using corvan::client::settings::IniOption;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path folder = [] {
        const fs::path f = fs::current_path() / "corvan-fuzz-ini-option";
        fs::create_directories(f / "run");
        setenv("CORVAN_RUNTIME_DIR", (f / "run").c_str(), 1);
        return f;
    }();
    const std::string path = (folder / "options.ini").string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::vector<std::string> before;
    {
        IniOption store(path);
        before = store.getAllSections();
        for (const std::string& section : before) {
            for (const char* key : {"Key", "Port", "Enabled", "Ratio", ""}) {
                (void)store.getValue(section, key, "none");
                (void)store.getLongValue(section, key, -1);
                (void)store.getDoubleValue(section, key, 0.5);
                (void)store.getBoolValue(section, key, false);
            }
        }
        if (!store.setValue("FuzzSection", "FuzzKey", "value 1")) return 0;
        (void)store.setLongValue("FuzzSection", "FuzzNumber", -42);
    }
    IniOption again(path);
    if (again.getValue("FuzzSection", "FuzzKey", "") != "value 1") std::abort();
    if (again.getLongValue("FuzzSection", "FuzzNumber", 0) != -42) std::abort();
    const std::vector<std::string> after = again.getAllSections();
    for (const std::string& section : before) {
        // The keys before the first section are written without a name; a
        // name that a broken header ran into other lines is no name a file
        // of the store's own holds.
        const bool plain = !section.empty() && std::all_of(section.begin(), section.end(), [](char c) {
            return c >= 0x20 && c < 0x7F && c != '[' && c != ']';
        });
        if (!plain) continue;
        bool found = false;
        for (const std::string& s : after) found |= strcasecmp(s.c_str(), section.c_str()) == 0;
        if (!found) std::abort();
    }
    return 0;
}
