// The small diagnostic files beside the service logs: SL.txt (route and MTU
// events), EX.txt (exceptions of the packet path) and gips_Error.txt
// (container faults). Each append opens the file through
// platform/shared_folder_file.h (the folder is the lock group's too: anything
// but our own regular file at the name is replaced), writes the text and
// closes it again, under one lock per file, so lines of
// different threads never interleave.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

namespace corvan::service {

class DiagnosticFiles {
public:
    static constexpr const char* kSlFile = "SL.txt";
    static constexpr const char* kExFile = "EX.txt";
    static constexpr const char* kErrorFile = "gips_Error.txt";

    explicit DiagnosticFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // WriteSlLine.
    void writeSlLine(std::string_view text) { append(slMutex_, kSlFile, text); }
    void writeExLine(std::string_view text) { append(exMutex_, kExFile, text); }
    void writeErrorLine(std::string_view text) { append(errorMutex_, kErrorFile, text); }
    // The line a pop of a null list value reports.
    void reportNullListValue(size_t remaining);

    const std::filesystem::path& dir() const { return dir_; }

private:
    void append(std::mutex& m, const char* name, std::string_view text);

    std::filesystem::path dir_;
    std::mutex slMutex_, exMutex_, errorMutex_;
};

// Appends `text` to `path` (created 0640 when missing; replaced when it is
// not the process's own regular file); false when the file cannot be opened or written.
bool appendToFile(const std::filesystem::path& path, std::string_view text);

}  // namespace corvan::service
