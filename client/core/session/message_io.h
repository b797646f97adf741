// Sending and receiving whole server messages over the session's socket.
//
// receiveMessage reads a header, then exactly its payload into one buffer of
// 6,144 bytes. A payload longer than that is refused by the socket's receive
// before a byte of it is read; a total length below 8 is unreadable;
// MsgIgnored is taken as a bare header and nothing behind it is read.
// The socket type only needs myTcpSocket's sendData and receiveData.
#pragma once

#include <array>
#include <span>
#include <string>

#include "client/core/net/my_socket.h"
#include "client/core/session/messages.h"

namespace corvan::client {

enum class ReceiveStatus {
    Ok,
    ReceiveFailed,  // the socket failed; `error` holds its number (0: peer closed)
    Unreadable,     // total length below 8
    TooLong,        // payload over 6,144 bytes; `errorText` holds the socket's refusal
};

struct ReceivedMessage {
    MessageHeader header;
    int32_t length = 0;  // payload bytes in `buffer`
    std::array<uint8_t, kMaxPayload> buffer{};
    int error = -1;
    std::string errorText;

    std::span<const uint8_t> payload() const { return {buffer.data(), static_cast<size_t>(length)}; }
};

template <class Socket>
ReceiveStatus receiveMessage(Socket& socket, ReceivedMessage& m) {
    m.length = 0;
    m.errorText.clear();
    uint8_t head[kHeaderSize];
    if (socket.receiveData(head, sizeof head, sizeof head, m.error) != static_cast<int>(sizeof head)) {
        return ReceiveStatus::ReceiveFailed;
    }
    m.header = readHeader(head);
    if (m.header.type == MsgIgnored) return ReceiveStatus::Ok;
    int32_t length = payloadLength(m.header);
    if (length < 0) return ReceiveStatus::Unreadable;
    try {
        if (socket.receiveData(m.buffer.data(), static_cast<int>(m.buffer.size()), length, m.error) != length) {
            return ReceiveStatus::ReceiveFailed;
        }
    } catch (const myException& e) {
        m.errorText = e.message();
        return ReceiveStatus::TooLong;
    }
    m.length = length;
    return ReceiveStatus::Ok;
}

// One send of the whole message; true when every byte went out.
template <class Socket>
bool sendMessage(Socket& socket, std::span<const uint8_t> bytes, int& error) {
    return socket.sendData(bytes.data(), static_cast<int>(bytes.size()), error) == static_cast<int>(bytes.size());
}

}  // namespace corvan::client
