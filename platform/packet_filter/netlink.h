// Route-netlink requests the Linux kit needs: read an interface's IPv4
// addresses and routes, add and remove them, create and delete a bridge,
// enslave an interface. Requests are built as complete messages first, so
// the same bytes can be sent now or kept for later (the restorer sends its
// prebuilt messages with plain system calls after this process is gone).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvan::platform::nl {

using Message = std::vector<uint8_t>;

struct Ipv4Address {
    uint32_t local = 0;      // network byte order
    uint32_t peer = 0;       // IFA_ADDRESS; equals local on broadcast links
    uint32_t broadcast = 0;  // 0: none
    uint8_t prefixLength = 0;
    uint8_t scope = 0;
    uint32_t flags = 0;
};

struct Ipv4Route {
    uint32_t destination = 0;  // network byte order
    uint8_t destinationLength = 0;
    uint32_t gateway = 0;  // 0: none
    uint32_t preferredSource = 0;
    uint32_t priority = 0;
    bool hasPriority = false;
    uint32_t table = 0;
    uint8_t protocol = 0;
    uint8_t scope = 0;
    uint8_t type = 0;
    uint8_t tos = 0;
};

// Opens a route-netlink socket for requests; -1 with errno on failure.
int openSocket();
// Sends one request and waits (bounded) for its acknowledgement; returns 0 or
// the negative errno the kernel answered (or -ETIMEDOUT). Uses only system
// calls on the given buffer, so it may run in a child after fork().
int request(int fd, const Message& message);

Message addAddress(int ifindex, const Ipv4Address& address);
Message deleteAddress(int ifindex, const Ipv4Address& address);
// replace: NLM_F_REPLACE instead of NLM_F_EXCL.
Message addRoute(int ifindex, const Ipv4Route& route, bool replace);
Message deleteRoute(int ifindex, const Ipv4Route& route);
Message createBridge(const std::string& name);
Message deleteLink(int ifindex);
// master 0 frees the interface from its bridge.
Message setMaster(int ifindex, int master);

// The interface's IPv4 addresses, in the kernel's order.
bool addresses(int fd, int ifindex, std::vector<Ipv4Address>& out);
// The IPv4 routes leaving by the interface that were not made by the kernel
// for an address (those come back with the address). Multipath routes are left out.
bool routes(int fd, int ifindex, std::vector<Ipv4Route>& out);
// The frames the interface dropped on their way out since it was made
// (its tx_dropped: for a TAP device, the frames the stack sent while its
// queue to the reader was full); false when the kernel could not be asked.
bool transmitDropped(int fd, int ifindex, uint64_t& out);
// The interface of the IPv4 default route of the main table (the lowest
// metric when there are several): its index, 0 when there is none, -1 when
// the kernel could not be asked.
int defaultRouteInterface(int fd);

}  // namespace corvan::platform::nl
