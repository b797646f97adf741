// The packet-filter kit: what the engine's capture uses to take every
// Ethernet frame of the machine between the local stack and the network,
// look at it, and put it back on either side.
//
// An adapter has two sides: the stack side (frames the local stack sends,
// and where frames "sent to the stack" arrive) and the wire side (frames
// from the network, and where frames "sent to the adapter" leave). In mode 3
// (`kModeIntercept`) the kit holds every frame of both sides in a queue per
// adapter and signals the adapter's packet notifier; the reader takes them
// with readPacket and re-injects what it keeps. In mode 0 (`kModePass`) the
// frames pass between the two sides untouched. `kModePassControl` passes ARP,
// PPPoE and EAPOL and drops everything else (used while the capture restarts).
//
// Adapter handles are an index with a generation: when an adapter goes away
// its slot's generation changes, so a handle kept from before fails cleanly
// instead of naming another adapter.
//
// Two kits: an in-memory one (packet_filter/memory_kit.h) for tests and the
// demo, and a Linux one (packet_filter/linux_kit.h) that puts a TAP device in
// front of each managed interface. Every operation returns false on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvan::platform {

inline constexpr uint32_t kPacketFilterVersion = 0x02073000;

// Adapter modes.
inline constexpr uint32_t kModePass = 0;
inline constexpr uint32_t kModeIntercept = 3;
inline constexpr uint32_t kModePassControl = 0x100;

// Device flags of a block: which side the frame came from.
inline constexpr uint32_t kFromStack = 1;    // sent by the local stack, goes towards the network
inline constexpr uint32_t kFromNetwork = 2;  // received from the network, goes up to the stack

inline constexpr size_t kPacketHeaderSize = 44;
inline constexpr size_t kMaxFrameSize = 1514;  // 14-byte Ethernet header + 1,500
inline constexpr size_t kPacketBlockSize = kPacketHeaderSize + kMaxFrameSize;

// Medium of an adapter; only Ethernet adapters are offered.
inline constexpr uint32_t kMedium8023 = 0;

// The MTU decrement: how much smaller than the wire the stack side's MTU is,
// so the engine has room for its tunnel header. Read from this registry value
// (machine root) when a kit opens; the service's install writes 104.
inline constexpr const char* kMtuDecrementKey = "SYSTEM\\CurrentControlSet\\Services\\ndisvaq\\Parameters";
inline constexpr const char* kMtuDecrementValue = "MTUDecrement";
inline constexpr uint32_t kDefaultMtuDecrement = 104;

// The 1,558-byte intermediate block: a 44-byte header and the frame.
//   offset 0   u32 device flags (kFromStack / kFromNetwork)
//   offset 4   u32 frame length in bytes, Ethernet header included
//   offset 8   u32 flags word (carried through unchanged; the kits write 0)
//   offset 12  32 reserved bytes, zero
//   offset 44  the frame, at most 1,514 bytes
//
// Every frame the engine handles takes a block from the heap and gives it
// back on another thread, which makes the allocator grow and trim its heaps
// at packet rate; blocks made with new are therefore kept on a free list
// for reuse (bounded, and bypassed in AddressSanitizer builds so a use after
// free is still caught).
#pragma pack(push, 1)
struct PacketBlock {
    // A block with every byte zero.
    PacketBlock() : frame{} {}
    // A block for a frame written before anything reads it: the header words
    // are zero, the frame bytes are left as the memory was. Whoever makes one
    // writes the frame up to `length`; nothing reads past it.
    struct ForOverwrite {};
    explicit PacketBlock(ForOverwrite) {}

    uint32_t deviceFlags = 0;
    uint32_t length = 0;
    uint32_t flags = 0;
    uint8_t reserved[32] = {};
    uint8_t frame[kMaxFrameSize];

    static void* operator new(std::size_t size);
    static void operator delete(void* block) noexcept;
};
#pragma pack(pop)
static_assert(offsetof(PacketBlock, deviceFlags) == 0);
static_assert(offsetof(PacketBlock, length) == 4);
static_assert(offsetof(PacketBlock, flags) == 8);
static_assert(offsetof(PacketBlock, frame) == kPacketHeaderSize);
static_assert(sizeof(PacketBlock) == kPacketBlockSize);

struct AdapterHandle {
    uint32_t index = 0;
    uint32_t generation = 0;  // 0 is never a live generation
    friend bool operator==(const AdapterHandle&, const AdapterHandle&) = default;
};

struct AdapterInfo {
    std::string name;
    AdapterHandle handle;
    uint32_t medium = kMedium8023;
    uint8_t mac[6] = {};
    uint32_t mtu = 0;  // of the wire side
};

// What the kit counted since it opened.
struct PacketFilterCounters {
    uint64_t oversizeDropped = 0;  // frames longer than the block, never cut
    uint64_t queueDropped = 0;     // frames refused by a full adapter queue
    uint64_t controlDropped = 0;   // frames dropped by kModePassControl
    uint64_t offloadDropped = 0;   // offloaded frames (large segments, open checksums) not understood
    // Frames lost before the kit could take them: from the network, those
    // the wire side's receive buffer had no room for; from the local stack,
    // those its device's queue to the kit had no room for.
    uint64_t wireReceiveDropped = 0;
    uint64_t stackReceiveDropped = 0;
};

// Called (on a kit thread, without the kit's locks) when something waits.
using PacketNotifier = std::function<void()>;

class PacketFilter {
public:
    virtual ~PacketFilter() = default;

    // Whether the kit's device is open; every other operation fails when not.
    virtual bool isOpen() const = 0;
    virtual std::optional<uint32_t> version() const = 0;
    virtual bool isLoaded() const = 0;
    // Why the kit did not open, for the log; empty when it did.
    virtual std::string openError() const = 0;

    // The adapters in list order.
    virtual bool adapterList(std::vector<AdapterInfo>& out) = 0;
    // The notifier is called when frames wait for the adapter; an empty one clears it.
    virtual bool setPacketEvent(AdapterHandle adapter, PacketNotifier notifier) = 0;
    virtual bool setAdapterMode(AdapterHandle adapter, uint32_t mode) = 0;
    // Takes the next waiting frame into the block; false when none waits.
    virtual bool readPacket(AdapterHandle adapter, PacketBlock& block) = 0;
    // Takes up to `count` waiting frames, in their order, into the blocks;
    // returns how many. The default reads them one at a time.
    virtual size_t readBatch(AdapterHandle adapter, PacketBlock* const* blocks, size_t count);
    // As readBatch, where each slot holds an empty block that the kit either
    // fills or exchanges for a block it received the frame in (the empty one
    // becomes the kit's, for a later frame): a frame is handed on without
    // being copied again. A taken block's kit header is written whole and
    // its frame up to the length. The default reads into the slots' blocks.
    virtual size_t exchangeBatch(AdapterHandle adapter, std::unique_ptr<PacketBlock>* const* slots,
                                 size_t count);
    // The frame leaves by the adapter's wire side.
    virtual bool sendToAdapter(AdapterHandle adapter, const PacketBlock& block) = 0;
    // The frames leave by the adapter's wire side in the order given, with as
    // few system calls as the kit can; returns how many left. A frame the
    // device refuses is skipped (and not counted) and the rest still go, so
    // the caller learns of every loss. The default sends them one at a time.
    virtual size_t sendBatchToAdapter(AdapterHandle adapter, const PacketBlock* const* blocks, size_t count);
    // The frame reaches the local stack as if received.
    virtual bool sendToStack(AdapterHandle adapter, const PacketBlock& block) = 0;
    // The frames reach the local stack in the order given (within each flow,
    // at least), with as few system calls as the kit can; returns how many
    // arrived. The default sends them one at a time.
    virtual size_t sendBatchToStack(AdapterHandle adapter, const PacketBlock* const* blocks, size_t count);
    // Drops the frames still queued for the adapter.
    virtual bool flushAdapterQueue(AdapterHandle adapter) = 0;
    // Called when the adapter list changes / when a WAN (point-to-point) link comes or goes.
    virtual bool setAdapterListChangeEvent(PacketNotifier notifier) = 0;
    virtual bool setWanEvent(PacketNotifier notifier) = 0;

    virtual uint32_t mtuDecrement() const = 0;
    virtual PacketFilterCounters counters() const = 0;
};

// The MTU decrement from the registry value; the default when it is missing,
// and the default too when it would leave the stack side below 576 bytes of a
// 1,500-byte wire.
uint32_t readMtuDecrement();

// Which kit a process uses: a setting ("memory" or "linux"); the in-memory
// kit is the default. Interfaces lists the managed interfaces of the Linux kit.
struct PacketFilterSettings {
    std::string kind = "memory";
    std::vector<std::string> interfaces;
};

// The name of the interface the IPv4 default route leaves by; empty with
// `error` set when there is no default route or the kernel cannot be asked.
std::string defaultRouteInterface(std::string& error);

// The Linux kit on the named interfaces (packet_filter/linux_kit.h).
std::unique_ptr<PacketFilter> openLinuxPacketFilter(const std::vector<std::string>& interfaces);

// Opens the kit the settings name (an unknown kind opens a closed kit). Never null: a kit that failed to open
// reports isOpen() false and says why through openError().
std::unique_ptr<PacketFilter> openPacketFilter(const PacketFilterSettings& settings);

}  // namespace corvan::platform
