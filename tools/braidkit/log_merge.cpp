#include "tools/braidkit/log_merge.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "tools/braidkit/line_key.h"
#include "tools/braidkit/utf8_check.h"

namespace corvan::braidkit {

namespace {

// One input: its read buffer and its current line [pos, lineEnd).
struct Stream {
    MergeSource* source = nullptr;
    char* buffer = nullptr;  // in the merger's one allocation
    std::size_t capacity = 0;
    std::size_t pos = 0;      // start of the current line
    std::size_t end = 0;      // end of the data read
    std::size_t lineEnd = 0;  // end of the current line's bytes in the buffer
    bool partial = false;     // the line goes on beyond a full buffer
    bool terminated = true;   // the line's bytes end with "\n"
    bool eof = false;         // nothing more will be read
    std::uint64_t key = 0;
    std::uint64_t lines = 0;  // lines written
    Utf8Check utf8;
    bool utf8Reported = false;
};

struct HeapNode {
    std::uint64_t key;
    std::uint32_t index;
};

inline bool before(std::uint64_t key, std::uint32_t index, const HeapNode& other) {
    return key < other.key || (key == other.key && index < other.index);
}

inline bool before(const HeapNode& a, const HeapNode& b) {
    return before(a.key, a.index, b);
}

class Merger {
public:
    Merger(std::vector<MergeSource>& sources, const MergeOptions& options)
        : options_(options), outCapacity_(options.outputBufferSize > 0 ? options.outputBufferSize : 1) {
        // One allocation for every buffer: each large block of its own
        // would be a mapping of its own, and unmapping dozens of them
        // costs more than the merge of a small log.
        const std::size_t capacity = options.readBufferSize > 0 ? options.readBufferSize : 1;
        memory_.reset(new char[outCapacity_ + capacity * sources.size()]);
        out_ = memory_.get();
        streams_.resize(sources.size());
        for (std::size_t i = 0; i < sources.size(); ++i) {
            streams_[i].source = &sources[i];
            streams_[i].buffer = memory_.get() + outCapacity_ + capacity * i;
            streams_[i].capacity = capacity;
        }
    }

    MergeOutcome run() {
        heap_.reserve(streams_.size());
        for (std::size_t i = 0; i < streams_.size(); ++i) {
            if (load(streams_[i])) heap_.push_back({streams_[i].key, static_cast<std::uint32_t>(i)});
        }
        for (std::size_t i = heap_.size() / 2; i-- > 0;) siftDown(i);

        while (!heap_.empty() && !outcome_.outputFailed) {
            const std::uint32_t index = heap_[0].index;
            Stream& s = streams_[index];
            const bool alone = heap_.size() == 1;
            HeapNode runnerUp{0, 0};
            if (!alone) {
                runnerUp = heap_[1];
                if (heap_.size() > 2 && before(heap_[2], runnerUp)) runnerUp = heap_[2];
            }
            for (;;) {
                emit(s);
                if (outcome_.outputFailed) break;
                if (!load(s)) {
                    heap_[0] = heap_.back();
                    heap_.pop_back();
                    if (!heap_.empty()) siftDown(0);
                    break;
                }
                if (!alone && !before(s.key, index, runnerUp)) {
                    heap_[0].key = s.key;
                    siftDown(0);
                    break;
                }
            }
        }
        flush();
        return outcome_;
    }

private:
    void siftDown(std::size_t i) {
        const std::size_t n = heap_.size();
        const HeapNode node = heap_[i];
        for (;;) {
            std::size_t child = 2 * i + 1;
            if (child >= n) break;
            if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
            if (!before(heap_[child], node)) break;
            heap_[i] = heap_[child];
            i = child;
        }
        heap_[i] = node;
    }

    // One read into the free end of the buffer. False at the end of the input
    // or on a read error (reported; the input ends there).
    bool fill(Stream& s) {
        const std::ptrdiff_t n = s.source->read(s.buffer + s.end, s.capacity - s.end);
        if (n > 0) {
            s.end += static_cast<std::size_t>(n);
            return true;
        }
        s.eof = true;
        if (n < 0) {
            outcome_.inputFailed = true;
            // Every line before the current one has been written.
            say("Error reading " + s.source->name + " after line " + std::to_string(s.lines));
        }
        return false;
    }

    // Makes the input's next line current and keys it; false when the input
    // has no more bytes.
    bool load(Stream& s) {
        char* const buf = s.buffer;
        if (s.pos == s.end) {
            s.pos = s.end = 0;
            if (s.eof || !fill(s)) return false;
        }
        std::size_t scan = s.pos;
        for (;;) {
            if (const void* nl = std::memchr(buf + scan, '\n', s.end - scan)) {
                s.lineEnd = static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1;
                s.partial = false;
                s.terminated = true;
                break;
            }
            if (s.eof) {
                s.lineEnd = s.end;
                s.partial = false;
                s.terminated = false;
                break;
            }
            if (s.pos > 0) {
                std::memmove(buf, buf + s.pos, s.end - s.pos);
                s.end -= s.pos;
                s.pos = 0;
            }
            if (s.end == s.capacity) {
                s.lineEnd = s.end;
                s.partial = true;
                s.terminated = false;
                break;
            }
            scan = s.end;
            fill(s);  // at the end or on an error the loop ends the line
        }
        s.key = lineKey(buf + s.pos, s.lineEnd - s.pos);
        return true;
    }

    // Writes the current line and moves past it.
    void emit(Stream& s) {
        char* const buf = s.buffer;
        if (!s.partial) {
            put(s, buf + s.pos, s.lineEnd - s.pos);
            s.pos = s.lineEnd;
            if (!s.terminated) endUnterminated(s);
            ++s.lines;
            ++outcome_.linesWritten;
            return;
        }
        // A line longer than the buffer: out in pieces.
        put(s, buf + s.pos, s.end - s.pos);
        for (;;) {
            s.pos = s.end = 0;
            if (!fill(s)) {
                endUnterminated(s);
                break;
            }
            if (const void* nl = std::memchr(buf, '\n', s.end)) {
                s.pos = static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1;
                put(s, buf, s.pos);
                break;
            }
            put(s, buf, s.end);
            if (outcome_.outputFailed) return;
        }
        ++s.lines;
        ++outcome_.linesWritten;
    }

    void endUnterminated(Stream& s) {
        append("\n", 1);
        if (!s.utf8Reported && !s.utf8.finish()) reportEncoding(s);
    }

    void put(Stream& s, const char* data, std::size_t size) {
        if (!s.utf8Reported && !s.utf8.feed(data, size)) reportEncoding(s);
        append(data, size);
    }

    void reportEncoding(Stream& s) {
        s.utf8Reported = true;
        say(s.source->name + " is not UTF-8 text (first at line " + std::to_string(s.lines + 1) +
            "); its bytes are copied unchanged");
    }

    void append(const char* data, std::size_t size) {
        if (size > outCapacity_ - outSize_) {
            flush();
            if (size >= outCapacity_) {
                write(data, size);
                return;
            }
        }
        std::memcpy(out_ + outSize_, data, size);
        outSize_ += size;
    }

    void flush() {
        if (outSize_ > 0) write(out_, outSize_);
        outSize_ = 0;
    }

    void write(const char* data, std::size_t size) {
        if (outcome_.outputFailed) return;
        if (!options_.sink || !options_.sink(data, size)) outcome_.outputFailed = true;
    }

    void say(const std::string& message) {
        if (options_.report) options_.report(message);
    }

    const MergeOptions& options_;
    std::vector<Stream> streams_;
    std::vector<HeapNode> heap_;
    std::size_t outCapacity_;
    std::unique_ptr<char[]> memory_;
    char* out_ = nullptr;
    std::size_t outSize_ = 0;
    MergeOutcome outcome_;
};

}  // namespace

MergeOutcome mergeLogs(std::vector<MergeSource>& sources, const MergeOptions& options) {
    Merger merger(sources, options);
    return merger.run();
}

}  // namespace corvan::braidkit
