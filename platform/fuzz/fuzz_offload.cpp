// Frames with virtio-net headers as the stack or a virtual wire hands them
// over, and frames for the stack to be merged: cutting never yields a frame
// longer than the block, and merging then cutting gives back exactly the
// frames that went in (as a multiset: only one flow's order is kept).
//
// Input: the first byte picks the mode. Mode 0: the rest is one frame with
// its header. Otherwise: frames, each a 2-byte big-endian length and bytes,
// merged with UDP trains on where the mode is odd.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/packet_filter/offload.h"

using namespace corvan::platform;
using Bytes = std::vector<uint8_t>;

namespace {

void collect(void* out, const uint8_t* frame, size_t size) {
    if (size > kMaxFrameSize) std::abort();
    static_cast<std::vector<Bytes>*>(out)->emplace_back(frame, frame + size);
}

void written(void* out, const iovec* parts, size_t count, size_t frames) {
    Bytes data;
    for (size_t i = 0; i < count; ++i) {
        auto* p = static_cast<const uint8_t*>(parts[i].iov_base);
        data.insert(data.end(), p, p + parts[i].iov_len);
    }
    auto& all = *static_cast<std::vector<Bytes>*>(out);
    const size_t before = all.size();
    if (offload::splitOffloaded(data.data(), data.size(), collect, &all) != offload::SplitResult::Ok) std::abort();
    if (all.size() - before != frames) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] == 0) {
        Bytes frame(data + 1, data + size);
        std::vector<Bytes> out;
        offload::splitOffloaded(frame.data(), frame.size(), collect, &out);
        return 0;
    }
    std::vector<Bytes> in;
    for (size_t at = 1; at + 2 <= size;) {
        const size_t n = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        if (n > size - at) break;
        if (n >= 14 && n <= kMaxFrameSize) in.emplace_back(data + at, data + at + n);
        at += n;
    }
    std::vector<Bytes> out;
    {
        offload::StackCoalescer coalescer(written, &out, data[0] & 1);
        for (const auto& f : in) coalescer.add(f.data(), f.size());
        coalescer.flush();
    }
    std::sort(in.begin(), in.end());
    std::sort(out.begin(), out.end());
    if (in != out) std::abort();
    return 0;
}
