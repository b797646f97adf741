#include "service/engine/dispatch/dispatch.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "service/base/address.h"
#include "service/engine/engine.h"

namespace corvan::service {

namespace {

constexpr const char* kNames[kResultNameCount] = {
    "OK",
    "INVALID_CRYPTO_HANDLE",
    "INVALID_HASHKEY_HANDLE",
    "BUFFER_NOT_ENOUGH",
    "ENCRYPT_ERR",
    "ENCRYPT_HMAC_ERR",
    "AUTHENTICATE_ERR",
    "INVALID_PAD_LEN",
    "INVALID_PAD_BYTE_CONTENT",
    "INVALID_NEXT_HEADER",
    "INVALID_PAYLOAD_TYPE",
    "SET_IV_ERR",
    "INVALID_IP_LENGTH",
    "INVALID_UDP_LENGTH",
    "INVALID_PAYLOAD_LENGTH",
    "ETHERNET_LONG_PAYLOAD",
    "SPI_NOT_FOUND",
    "ANTIREPLY_FAIL",
    "CANT_FIND_INBOUND_SPAD",
    "SHOULD_BE_SECURE",
    "DECAPSULATED_CHECKAND_FILL_FAIL",
    "DECAPSULATED_MATCH_FAIL",
    "POLICY_REJECT",
    "CHECK_AND_FILL_FAILED",
    "NO_OSPAD_FOUND",
    "OSPAD_SAYS_REJECT",
    "CHECK_AND_FILL_FAILED_AFTER_Encap",
    "SOME_ERROR_DURING_ENCAP",
    "GIPS_MTU_UPDATE",
    "GIPS_MTU_IS_TOO_SMALL",
    "GIPS_PACKET_TOO_BIG",
    "GIPS_FRAGMENT_ATTACK",
    "GIPS_DEFRAG_NEEDED",
    "GIPS_DEFRAG_CHECKAND_FILL_FAIL",
    "GIPS_ROUTE_UPDATE",
    "GIPS_ROUTE_REQUEST",
    "GIPS_ROUTE_REPLY_FRAG",
    "GIPS_ROUTE_REQUEST_FAIL",
    "GIPS_SENDSETMTUTOPEER",
    "GIPS_BEHIND_NAT_BUT_NO_VIRTUAL_IP_IS_ALLOWED",
    "GIPS_NAVINFO_EXIST_BUT_VIRTUAL_IP_IS_NOT_SET",
    "GIPS_GIPSFRAGMENTPART",
    "GIPS_PACKET_TO_BE_NAT_NOT_ALLOWED",
    "LAST_ERR_CODE",
};

// The printed names, built once.
struct NameTable {
    std::array<std::string, kResultNameCount> text;
    NameTable() {
        for (int i = 0; i < kResultNameCount; ++i) {
            std::string name = kNames[i];
            std::string t = " " + name;
            if (name.rfind("GIPS_", 0) == 0)
                t += '\t';
            else if (name.size() < 25)
                t.append(25 - name.size(), ' ');
            text[static_cast<size_t>(i)] = t;
        }
    }
};

const NameTable& names() {
    static const NameTable table;
    return table;
}

uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

PacketLineView PacketLineOf(const PacketDescriptor& d, const PacketBuffer* packet) {
    PacketLineView v;
    v.received = d.received != 0;
    std::memcpy(v.destinationMac, d.destinationMac, 6);
    std::memcpy(v.sourceMac, d.sourceMac, 6);
    v.ipv4 = d.etherTypeHost == kEtherIpv4;
    v.ethertype = d.etherTypeHost;
    if (!v.ipv4) {
        const auto* raw = reinterpret_cast<const uint8_t*>(&d);
        v.otherSource = load32(raw + 32);
        v.otherDestination = load32(raw + 44);
        return v;
    }
    v.totalLength = ntohs(d.totalLength);
    v.protocol = d.protocol;
    v.source = d.source;
    v.destination = d.destination;
    const uint16_t frag = ntohs(d.fragment);
    v.dontFragment = (frag & 0x4000) != 0;
    v.moreFragments = (frag & 0x2000) != 0;
    v.fragmentOffsetBytes = static_cast<uint16_t>((frag & 0x1FFF) * 8);
    v.sourcePort = ntohs(d.sourcePort);
    v.destinationPort = ntohs(d.destinationPort);
    // ICMP type and code: the first two bytes after the IPv4 header of a
    // first fragment, where a TCP or UDP header has its source port.
    v.icmpType = 0;
    v.icmpCode = 0;
    if (packet && d.protocol == 1 && v.fragmentOffsetBytes == 0) {
        const size_t at = 14 + static_cast<size_t>(d.versionIhl & 0x0F) * 4;
        if (at + 2 <= packet->frameLength()) {
            v.icmpType = packet->block->frame[at];
            v.icmpCode = packet->block->frame[at + 1];
        }
    }
    return v;
}


std::string_view ResultName(int code) {
    if (code < 0 || code >= LAST_ERR_CODE) return {};
    return names().text[static_cast<size_t>(code)];
}

ArpView ArpFields(const PacketDescriptor& d) {
    const auto* raw = reinterpret_cast<const uint8_t*>(&d);
    ArpView a;
    a.hardwareType = load16(raw + 16);
    a.protocolType = load16(raw + 18);
    a.hardwareLength = raw[20];
    a.protocolLength = raw[21];
    a.opcode = load16(raw + 22);
    std::memcpy(a.senderMac, raw + 24, 6);
    a.senderIp = load32(raw + 32);
    std::memcpy(a.targetMac, raw + 36, 6);
    a.targetIp = load32(raw + 44);
    return a;
}

bool CheckAndFill(PacketDescriptor& d, const PacketBuffer& packet) {
    std::memset(&d, 0, sizeof d);
    const uint8_t* f = packet.block->frame;
    const size_t len = packet.frameLength();
    if (len < 14) return false;  // not even an Ethernet header
    std::memcpy(d.destinationMac, f, 6);
    std::memcpy(d.sourceMac, f + 6, 6);
    d.etherType = load16(f + 12);
    d.etherTypeHost = ntohs(d.etherType);
    d.received = packet.block->deviceFlags != platform::kFromStack ? 1 : 0;
    auto* raw = reinterpret_cast<uint8_t*>(&d);
    if (d.etherTypeHost == kEtherArp) {
        // Hardware type .. target IPv4: 28 bytes; a short frame leaves the rest 0.
        const size_t have = len - 14 < 28 ? len - 14 : 28;
        uint8_t arp[28] = {};
        std::memcpy(arp, f + 14, have);
        std::memcpy(raw + 16, arp, 8);        // types, lengths, opcode
        std::memcpy(raw + 24, arp + 8, 6);    // sender MAC
        std::memcpy(raw + 32, arp + 14, 4);   // sender IPv4
        std::memcpy(raw + 36, arp + 18, 6);   // target MAC
        std::memcpy(raw + 44, arp + 24, 4);   // target IPv4
        return true;
    }
    if (d.etherTypeHost != kEtherIpv4) return true;

    // The header must lie inside the frame: a short frame does not parse.
    const uint8_t* ip = f + 14;
    if (len < 14 + 20) return false;
    if (ip[0] < 0x45 || ip[0] > 0x4F) return false;
    const uint16_t total = static_cast<uint16_t>(ip[2] << 8 | ip[3]);
    if (total < 20 || total > 1500) return false;
    const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
    if (len < 14 + ihl) return false;
    std::memcpy(raw + 16, ip, 20);
    if (d.protocol == 6 || d.protocol == 17) {
        if (len >= 14 + ihl + 4) {
            d.sourcePort = load16(ip + ihl);
            d.destinationPort = load16(ip + ihl + 2);
        }
    }
    return true;
}

bool IsTunnelPacket(const PacketBuffer& packet, const PacketDescriptor& d, uint16_t enginePortNetwork) {
    if (d.protocol != 17) return false;
    const uint16_t port = d.received ? d.destinationPort : d.sourcePort;
    if (port != enginePortNetwork) return false;
    const size_t at = 14 + static_cast<size_t>(d.versionIhl & 0x0F) * 4 + 8;
    return at < packet.frameLength() && packet.block->frame[at] == 1;
}

void PacketPath::setStages(Stage decapsulate, Stage encapsulate, EarlyStep early) {
    decapsulate_ = std::move(decapsulate);
    encapsulate_ = std::move(encapsulate);
    early_ = std::move(early);
}

void PacketPath::writeExceptionRecord(const char* what, int worker) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[16], clock[16];
    std::strftime(date, sizeof date, "%m/%d/%y", &tm);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    // There is no exception record on this platform: the code, address,
    // parameter and flag fields are 0; the text goes to the engine log.
    char line[256];
    std::snprintf(line, sizeof line,
                  "exception %s:%s code:%X Address=%X Param =%lu Info=%lu Flag=%d , Thn=%d ,FoundInCacheFlag=%d \n",
                  date, clock, 0u, 0u, 0ul, 0ul, 0, worker,
                  worker >= 0 && worker < 32 ? static_cast<int>(foundInCache(worker).load()) : 0);
    engine_.files().writeExLine(line);
    engine_.log().engine("\n exception in worker %d: %s", worker, what);
}

void PacketPath::dispatch(PacketRef packet, int worker) {
    if (!packet) return;
    engine_.counters().packets.fetch_add(1, std::memory_order_relaxed);
    ServiceLog& log = engine_.log();
    try {
        if (log.on() && log.packetFlag(worker)) log.write(worker + 1, "\n");
        PacketDescriptor d;
        if (!CheckAndFill(d, *packet)) {
            if (log.packetLogOn(worker)) log.write(worker + 1, " CHECK_AND_FILL_FAILED    ");
            return;  // dropped
        }
        if (log.on()) {
            FilterPacket fp;
            fp.received = d.received != 0;
            fp.source = d.source;
            fp.destination = d.destination;
            fp.protocol = d.protocol;
            fp.sourcePort = ntohs(d.sourcePort);
            fp.destinationPort = ntohs(d.destinationPort);
            log.setPacketFlag(worker, log.filterMatch(fp));
            LogPacketLine(log, worker, PacketLineOf(d, packet.get()), true, lineCounter_);
        }
        switch (d.etherTypeHost) {
            case kEtherIpv4:
                processIpv4(packet, worker, d);
                break;
            case kEtherArp:
                ReinjectAndFree(kit_, packet);
                break;
            case kEtherIpv6:
                log.packet(worker, "\n ##### NGIP : Discarding it ##### ");
                break;
            case kEtherPppoeDiscovery:
            case kEtherPppoeSession:
                log.packet(worker, "\n ######### PPPOE : Forward it ############## ");
                ReinjectAndFree(kit_, packet);
                break;
            case kEtherEapol:
                log.packet(worker, "\n ##### EAP : Forward it ##### ");
                ReinjectAndFree(kit_, packet);
                break;
            default:
                log.packet(worker, "\n######### NON ARP NON IP : Discarding it ######### PN: %2X #########",
                           d.etherTypeHost);
                break;
        }
    } catch (const std::exception& e) {
        engine_.counters().exceptions.fetch_add(1, std::memory_order_relaxed);
        writeExceptionRecord(e.what(), worker);
    } catch (...) {
        engine_.counters().exceptions.fetch_add(1, std::memory_order_relaxed);
        writeExceptionRecord("unknown exception", worker);
    }
    // Whatever is still held here is dropped.
}

void PacketPath::processIpv4(PacketRef& packet, int worker, PacketDescriptor d) {
    if (!d.received) {
        const auto& local = engine_.localAddresses();
        const bool fromLocal = IsInAddressList(local.data(), local.size(), d.source);
        const bool tunnel = IsTunnelPacket(*packet, d, engine_.endpointPort());
        if (!fromLocal || tunnel) {
            ServiceLog& log = engine_.log();
            log.packet(worker, "Depart ");
            if (tunnel) {
                const size_t at = 14 + static_cast<size_t>(d.versionIhl & 0x0F) * 4 + 8;
                uint32_t spi = 0, seq = 0;
                if (at + 12 <= packet->frameLength()) {
                    const uint8_t* p = packet->block->frame + at;
                    spi = static_cast<uint32_t>(p[4] | p[5] << 8 | p[6] << 16) | static_cast<uint32_t>(p[7]) << 24;
                    seq = static_cast<uint32_t>(p[8] | p[9] << 8 | p[10] << 16) | static_cast<uint32_t>(p[11]) << 24;
                }
                log.packet(worker, "With SPI=%lld and Seq=%lld", static_cast<long long>(spi & 0x7FFFFFFFu),
                           static_cast<long long>(seq));
            }
            ReinjectAndFree(kit_, packet);
            return;
        }
    }
    runStages(packet, worker, d);
}

void PacketPath::logResult(int worker, int code) {
    auto name = ResultName(code);
    if (!name.empty() && engine_.log().packetLogOn(worker)) engine_.log().write(worker + 1, name);
}

void PacketPath::runStages(PacketRef& packet, int worker, PacketDescriptor& d) {
    foundInCache(worker).store(false, std::memory_order_relaxed);
    if (!decapsulate_ && !encapsulate_) {
        // No stages yet: the packet goes on unchanged.
        ReinjectAndFree(kit_, packet);
        return;
    }
    int r = decapsulate_ ? decapsulate_(packet, worker, d) : OK;
    if (r != OK) {
        FreePacket(packet);
        logResult(worker, r);
        return;
    }
    if (!encapsulate_) {
        ReinjectAndFree(kit_, packet);
        return;
    }
    r = encapsulate_(packet, worker, d);
    if (r != OK) logResult(worker, r);
}

}  // namespace corvan::service
