// Packet dispatch: every captured frame is parsed into a PacketDescriptor,
// then by its ethertype IPv4 goes down the engine's two stages, ARP, PPPoE
// and EAPOL pass untouched, and IPv6 and everything else is dropped.
//
// Stage results are small codes with fixed names; 0 means "go on". The
// worker log shows the name of every other result.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "service/engine/capture/packet_buffer.h"
#include "service/engine/statistics.h"

namespace corvan::service {

class Engine;

// The parsed view of one frame, on the worker's stack. Multi-byte fields
// hold the bytes as they stand in the frame (network order) unless named.
#pragma pack(push, 1)
struct PacketDescriptor {
    uint8_t destinationMac[6];
    uint8_t sourceMac[6];
    uint16_t etherType;  // as in the frame
    uint8_t pad14[2];
    // IPv4 header fields; for ARP the same bytes hold the ARP fields (below).
    uint8_t versionIhl;
    uint8_t tos;
    uint16_t totalLength;
    uint16_t identification;
    uint16_t fragment;
    uint8_t ttl;
    uint8_t protocol;
    uint16_t checksum;
    uint32_t source;
    uint32_t destination;
    uint16_t sourcePort;  // TCP and UDP only, else 0
    uint16_t destinationPort;
    uint32_t tunnelSource;  // outer source of a packet that came out of a tunnel
    uint16_t tunnelSourcePort;
    uint8_t pad46[2];
    uint32_t owner;  // policy or NavInfo that claimed the packet
    uint32_t patAddress;
    uint8_t received;  // 1: receive direction, 0: the local stack sent it
    uint8_t pad57;
    uint16_t etherTypeHost;
};
#pragma pack(pop)
static_assert(offsetof(PacketDescriptor, etherType) == 12);
static_assert(offsetof(PacketDescriptor, versionIhl) == 16);
static_assert(offsetof(PacketDescriptor, totalLength) == 18);
static_assert(offsetof(PacketDescriptor, ttl) == 24);
static_assert(offsetof(PacketDescriptor, protocol) == 25);
static_assert(offsetof(PacketDescriptor, source) == 28);
static_assert(offsetof(PacketDescriptor, destination) == 32);
static_assert(offsetof(PacketDescriptor, sourcePort) == 36);
static_assert(offsetof(PacketDescriptor, tunnelSource) == 40);
static_assert(offsetof(PacketDescriptor, tunnelSourcePort) == 44);
static_assert(offsetof(PacketDescriptor, owner) == 48);
static_assert(offsetof(PacketDescriptor, patAddress) == 52);
static_assert(offsetof(PacketDescriptor, received) == 56);
static_assert(offsetof(PacketDescriptor, etherTypeHost) == 58);
static_assert(sizeof(PacketDescriptor) == 60);

// ARP fields at their descriptor offsets (16 on).
struct ArpView {
    uint16_t hardwareType, protocolType;  // network order
    uint8_t hardwareLength, protocolLength;
    uint16_t opcode;
    uint8_t senderMac[6];
    uint32_t senderIp;
    uint8_t targetMac[6];
    uint32_t targetIp;
};
ArpView ArpFields(const PacketDescriptor& d);

inline constexpr uint16_t kEtherIpv4 = 0x0800;
inline constexpr uint16_t kEtherArp = 0x0806;
inline constexpr uint16_t kEtherIpv6 = 0x86DD;
inline constexpr uint16_t kEtherPppoeDiscovery = 0x8863;
inline constexpr uint16_t kEtherPppoeSession = 0x8864;
inline constexpr uint16_t kEtherEapol = 0x888E;

// Result codes of the packet path.
enum PacketResult : int {
    OK = 0,
    INVALID_CRYPTO_HANDLE,
    INVALID_HASHKEY_HANDLE,
    BUFFER_NOT_ENOUGH,
    ENCRYPT_ERR,
    ENCRYPT_HMAC_ERR,
    AUTHENTICATE_ERR,
    INVALID_PAD_LEN,
    INVALID_PAD_BYTE_CONTENT,
    INVALID_NEXT_HEADER,
    INVALID_PAYLOAD_TYPE,
    SET_IV_ERR,
    INVALID_IP_LENGTH,
    INVALID_UDP_LENGTH,
    INVALID_PAYLOAD_LENGTH,
    ETHERNET_LONG_PAYLOAD,
    SPI_NOT_FOUND,
    ANTIREPLY_FAIL,
    CANT_FIND_INBOUND_SPAD,
    SHOULD_BE_SECURE,
    DECAPSULATED_CHECKAND_FILL_FAIL,
    DECAPSULATED_MATCH_FAIL,
    POLICY_REJECT,
    CHECK_AND_FILL_FAILED,
    NO_OSPAD_FOUND,
    OSPAD_SAYS_REJECT,
    CHECK_AND_FILL_FAILED_AFTER_Encap,
    SOME_ERROR_DURING_ENCAP,
    GIPS_MTU_UPDATE,
    GIPS_MTU_IS_TOO_SMALL,
    GIPS_PACKET_TOO_BIG,
    GIPS_FRAGMENT_ATTACK,
    GIPS_DEFRAG_NEEDED,
    GIPS_DEFRAG_CHECKAND_FILL_FAIL,
    GIPS_ROUTE_UPDATE,
    GIPS_ROUTE_REQUEST,
    GIPS_ROUTE_REPLY_FRAG,
    GIPS_ROUTE_REQUEST_FAIL,
    GIPS_SENDSETMTUTOPEER,
    GIPS_BEHIND_NAT_BUT_NO_VIRTUAL_IP_IS_ALLOWED,
    GIPS_NAVINFO_EXIST_BUT_VIRTUAL_IP_IS_NOT_SET,
    GIPS_GIPSFRAGMENTPART,
    GIPS_PACKET_TO_BE_NAT_NOT_ALLOWED,
    LAST_ERR_CODE,
};
inline constexpr int kResultNameCount = 44;

// The printed name of a code: one leading blank, the name, then blanks up
// to a width of 25 (GIPS_ names: a tab). Empty for codes of 43 and above or
// below 0.
std::string_view ResultName(int code);

// What a packet line shows of a parsed frame; with the frame, the type and
// code of an ICMP message too.
PacketLineView PacketLineOf(const PacketDescriptor& d, const PacketBuffer* packet = nullptr);

// Parses the frame; false when it does not parse (bad IPv4 header).
bool CheckAndFill(PacketDescriptor& d, const PacketBuffer& packet);

// UDP from (send direction) or to (receive direction) the engine's port,
// whose payload starts with type 1.
bool IsTunnelPacket(const PacketBuffer& packet, const PacketDescriptor& d, uint16_t enginePortNetwork);

// The engine's packet path: what the workers run on each popped packet.
class PacketPath {
public:
    // A stage: the packet is the stage's; it may consume (null) it. Returns a
    // result code.
    using Stage = std::function<int(PacketRef& packet, int worker, PacketDescriptor& d)>;
    // A step run on a popped packet ahead of its dispatch (Capture::work),
    // for the part of the packet path that needs the packet's turn of the
    // queue's order (`ticket` on `turnstile`): when the packet needs it, the
    // step awaits the turn and does that part. True when it did, so the turn
    // may pass; false when the packet path is to take its turn itself.
    using EarlyStep = std::function<bool(PacketBuffer& packet, const Turnstile& turnstile, uint32_t ticket)>;

    PacketPath(Engine& engine, platform::PacketFilter& kit) : engine_(engine), kit_(kit) {}

    // The inbound and outbound stages; while unset an IPv4 packet that
    // reaches them is re-injected unchanged.
    void setStages(Stage decapsulate, Stage encapsulate, EarlyStep early = {});
    bool earlyStep(PacketBuffer& packet, const Turnstile& turnstile, uint32_t ticket) {
        return early_ && early_(packet, turnstile, ticket);
    }

    // DispatchPacket: takes the packet. An exception thrown inside writes one
    // EX.txt line and ends this packet's dispatch without re-injection.
    void dispatch(PacketRef packet, int worker);
    void processIpv4(PacketRef& packet, int worker, PacketDescriptor d);

    // The line WriteExceptionRecord appends to EX.txt.
    void writeExceptionRecord(const char* what, int worker);

    std::atomic<uint64_t>& packetLineCounter() { return lineCounter_; }
    // Whether worker w's last look-up came from the SPAD cache.
    std::atomic<bool>& foundInCache(int worker) { return foundInCache_[static_cast<size_t>(worker)]; }

private:
    void runStages(PacketRef& packet, int worker, PacketDescriptor& d);
    void logResult(int worker, int code);

    Engine& engine_;
    platform::PacketFilter& kit_;
    Stage decapsulate_;
    Stage encapsulate_;
    EarlyStep early_;
    std::atomic<uint64_t> lineCounter_{0};
    std::array<std::atomic<bool>, 32> foundInCache_{};
};

}  // namespace corvan::service
