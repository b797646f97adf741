// Builds sealed and packed configuration payloads with independent code:
// OpenSSL's HMAC-SHA-1, zlib's compressor and zlib's CRC-32 (complemented to
// the stored check value). Only the cipher is the project's own.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/core/net/my_socket.h"
#include "crypto/vesk2.h"

namespace corvan::client::testing {

inline void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// The check value stored in front of unpacked content.
inline std::uint32_t checkValue(std::span<const std::uint8_t> content) {
    return ~static_cast<std::uint32_t>(::crc32(0L, content.data(), static_cast<uInt>(content.size())));
}

// qCompress's block: 4-byte big-endian size, then a zlib stream.
inline std::vector<std::uint8_t> qtBlock(std::span<const std::uint8_t> data) {
    uLongf bound = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> block(4 + bound);
    const auto n = static_cast<std::uint32_t>(data.size());
    block[0] = static_cast<std::uint8_t>(n >> 24);
    block[1] = static_cast<std::uint8_t>(n >> 16);
    block[2] = static_cast<std::uint8_t>(n >> 8);
    block[3] = static_cast<std::uint8_t>(n);
    if (compress2(block.data() + 4, &bound, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK)
        throw std::runtime_error("compress2");
    block.resize(4 + bound);
    return block;
}

// S, L, the block: the unpacked data is the check value and the content.
// sizeDelta shifts the declared S (faults on demand).
inline std::vector<std::uint8_t> pack(std::span<const std::uint8_t> content, int sizeDelta = 0) {
    std::vector<std::uint8_t> unpacked;
    putLe32(unpacked, checkValue(content));
    unpacked.insert(unpacked.end(), content.begin(), content.end());
    const std::vector<std::uint8_t> block = qtBlock(unpacked);
    std::vector<std::uint8_t> out;
    putLe32(out, static_cast<std::uint32_t>(static_cast<int>(unpacked.size()) + sizeDelta));
    putLe32(out, static_cast<std::uint32_t>(block.size()));
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

inline std::array<std::uint8_t, 20> hmacSha1(const std::array<std::uint8_t, 32>& key,
                                             std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 20> mac{};
    unsigned int length = 0;
    static const std::uint8_t empty = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.empty() ? &empty : data.data(), data.size(),
         mac.data(), &length);
    return mac;
}

// Pads the plaintext with zeros to whole blocks, encrypts it in CBC from a
// zero chain under the cipher key and puts the HMAC in front.
inline std::vector<std::uint8_t> seal(const std::array<std::uint8_t, 32>& cipherKey,
                                      const std::array<std::uint8_t, 32>& macKey,
                                      std::vector<std::uint8_t> plaintext) {
    plaintext.resize((plaintext.size() + 15) / 16 * 16, 0);
    crypto::CVeskAlg alg;
    alg.setKey(cipherKey.data(), nullptr);
    if (!plaintext.empty())
        alg.encrypt(plaintext.data(), plaintext.data(), static_cast<int>(plaintext.size()),
                    crypto::CVeskAlg::kModeCbc);
    const auto mac = hmacSha1(macKey, plaintext);
    std::vector<std::uint8_t> out(mac.begin(), mac.end());
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return out;
}

// A socket listening on a port of 127.0.0.1 the kernel chose; the port in
// `port`.
inline int listenOnLoopback(int backlog, int& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, backlog);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return listener;
}

// A loopback connection: the client's myTcpSocket and the accepted end.
struct Loopback {
    int listener = -1;
    int peer = -1;
    myTcpSocket client;
    Loopback() {
        int port = 0;
        listener = listenOnLoopback(1, port);
        client.createSocket(port);
        if (client.connect("127.0.0.1", kHostDottedAddress) == 0) peer = ::accept(listener, nullptr, nullptr);
    }
    ~Loopback() {
        client.close();
        if (peer >= 0) ::close(peer);
        if (listener >= 0) ::close(listener);
    }
    // Queues bytes for the client to read.
    void serve(std::span<const std::uint8_t> bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(peer, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    // Everything the client has sent so far (the client stays open).
    std::vector<std::uint8_t> received() {
        std::vector<std::uint8_t> out(4096);
        const ssize_t n = ::recv(peer, out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
};

}  // namespace corvan::client::testing
