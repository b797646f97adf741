// Whole-message receives over a byte stream: headers with any length, the
// 6,144-byte limit, bare MsgIgnored headers, streams cut anywhere.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/core/session/message_io.h"

using namespace corvan::client;

namespace {

// The receive contract of myTcpSocket over a buffer: exact counts, the
// capacity check before reading, -1 with error 0 when the bytes run out.
struct StreamSocket {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    int receiveData(void* buffer, int capacity, int required, int& error) {
        error = -1;
        if (required > capacity) throw myException(0, "Error : nRequired > nBufLen");
        if (required <= 0) return 0;
        if (size - pos < static_cast<size_t>(required)) {
            pos = size;
            error = 0;
            return -1;
        }
        std::memcpy(buffer, data + pos, static_cast<size_t>(required));
        pos += static_cast<size_t>(required);
        return required;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    StreamSocket s{data, size};
    static ReceivedMessage m;
    for (int i = 0; i < 64; ++i) {
        size_t before = s.pos;
        ReceiveStatus st = receiveMessage(s, m);
        if (st == ReceiveStatus::Ok) {
            if (m.length < 0 || static_cast<size_t>(m.length) > kMaxPayload) __builtin_trap();
            decodeAuthResult(m.payload());
            decodeUserManagement(m.payload());
        } else if (st == ReceiveStatus::TooLong && s.pos != before + kHeaderSize) {
            __builtin_trap();  // the refused payload must not have been read
        } else if (st != ReceiveStatus::Ok) {
            break;
        }
    }
    return 0;
}
