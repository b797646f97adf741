// The naive way to merge numbered logs, as a peer for the braidkit benchmark:
// read every file whole, cut it into lines, stable-sort all lines by their
// leading number (file order on ties), write them out.
//   braidkit_naive OUTPUT INPUT...
// Its order equals the streaming merge's only where each file is ordered by
// itself; it is measured for time and memory, not compared byte for byte.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

struct Line {
    std::uint64_t key;
    std::uint32_t file;
    const char* text;
    std::size_t size;
};

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: braidkit_naive OUTPUT INPUT...\n", stderr);
        return 2;
    }
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary | std::ios::ate);
        std::string text(static_cast<std::size_t>(in.tellg()), '\0');
        in.seekg(0);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        files.push_back(std::move(text));
    }
    std::vector<Line> lines;
    for (std::uint32_t f = 0; f < files.size(); ++f) {
        const std::string& text = files[f];
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t nl = text.find('\n', start);
            const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
            lines.push_back(
                {std::strtoull(text.c_str() + start, nullptr, 10), f, text.data() + start, end - start});
            start = end;
        }
    }
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.key < b.key; });
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) return 1;
    for (const Line& l : lines) {
        std::fwrite(l.text, 1, l.size, out);
        if (l.text[l.size - 1] != '\n') std::fputc('\n', out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
