#include "service/log/log_filter.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/shared_folder_file.h"
#include "service/base/address.h"

namespace corvan::service {

namespace {

constexpr size_t kMaxWord = 20;      // longer words are read in pieces of 20
constexpr size_t kMaxSkipped = 499;  // what a skipped line may take at most

class WordReader {
public:
    explicit WordReader(std::string_view text) : text_(text) {}
    // The next word, at most kMaxWord characters; empty at the end.
    std::string word() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        size_t start = pos_;
        while (pos_ < text_.size() && pos_ - start < kMaxWord &&
               !std::isspace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }
    // The rest of the current line, up to kMaxSkipped characters.
    void skipLine() {
        size_t taken = 0;
        while (pos_ < text_.size() && taken < kMaxSkipped) {
            ++taken;
            if (text_[pos_++] == '\n') break;
        }
    }
    bool atEnd() const { return pos_ >= text_.size(); }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

uint32_t number(const std::string& word) { return static_cast<uint32_t>(std::strtol(word.c_str(), nullptr, 10)); }

}  // namespace

LogFilter LogFilter::parse(std::string_view text) {
    LogFilter f;
    WordReader in(text);
    for (std::string w = in.word(); !w.empty(); w = in.word()) {
        if (strcasecmp(w.c_str(), "JUST_PACKET_EVENTS") == 0) {
            f.engineEvents = false;
        } else if (strcasecmp(w.c_str(), "LOGFILTER") == 0) {
            LogFilterEntry e;
            std::string dir = in.word();
            e.direction = strcasecmp(dir.c_str(), "IN") == 0    ? PacketDirection::Inbound
                          : strcasecmp(dir.c_str(), "OUT") == 0 ? PacketDirection::Outbound
                                                                 : PacketDirection::Any;
            e.source = ParseDottedQuad(in.word());
            e.destination = ParseDottedQuad(in.word());
            e.protocol = number(in.word());
            e.sourcePort = number(in.word());
            e.destinationPort = number(in.word());
            f.entries.push_back(e);
        } else {
            in.skipLine();
        }
    }
    f.loaded = true;
    return f;
}

LogFilter LogFilter::load(const std::filesystem::path& file, std::string* note) {
    int fd = platform::openSharedFileToRead(file, note);
    if (fd < 0) return LogFilter{};
    std::string text;
    char buf[4096];
    ssize_t n;
    // A filter is a few lines; a runaway file is read only so far.
    while (text.size() < (1u << 20) && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return parse(text);
}

bool LogFilter::match(const FilterPacket& p) const {
    if (!loaded) return false;
    for (const auto& e : entries) {
        if (e.direction == PacketDirection::Inbound && !p.received) continue;
        if (e.direction == PacketDirection::Outbound && p.received) continue;
        if (e.source != 0 && e.source != p.source) continue;
        if (e.destination != 0 && e.destination != p.destination) continue;
        if (e.protocol == 0) return true;
        if (e.protocol != p.protocol) continue;
        if (e.sourcePort != 0 && e.sourcePort != p.sourcePort) continue;
        if (e.destinationPort != 0 && e.destinationPort != p.destinationPort) continue;
        return true;
    }
    return false;
}

}  // namespace corvan::service
