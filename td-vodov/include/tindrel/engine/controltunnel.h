#pragma once

#include <atomic>

#include "qd/ipv6address.h"
#include "qd/ipv6prefix.h"
#include "qd/octetarray.h"
#include "qd/packetbuffer.h"

namespace QD {

class Node;

// The IPv6 network between a node and its network's orchestrators, carried inside the peer
// protocol as control-tunnel messages. Every node's control address is 0xfc, bytes 1 to 7 of the
// network id and the 8-byte node id, in a /64 that the whole network shares; ff02::1 reaches every
// orchestrator.
//
// The local IPv6 side is the userspace stack on a client and the system's own stack (through the
// tunnel device) on a node of the orchestrator role. Packets that the local side sends go to the
// peer that the destination names; messages that peers deliver are checked against their sender
// and handed to the local side.
//
// Threads: start runs on the event-loop thread before control traffic flows; handleIPv6 runs with
// the stack's core lock held on a client (on the stack's thread or on a thread writing into it) and
// on the tunnel device's packet thread on the orchestrator role; handleTunnelMessage runs on the UDP
// socket's packet thread. After start nothing changes, and no lock is taken here.
class ControlTunnel {
public:
    // The address of every orchestrator of the network.
    static inline const IPv6Address kAllOrchestrators{"ff02::1"};

    // Installs handleIPv6 as the tunnel device's IPv6 handler. A node of the orchestrator role
    // starts at once; clients start when the orchestrators are first known.
    explicit ControlTunnel(Node& node);
    // Silences the handlers of the tunnel device and of the userspace stack.
    ~ControlTunnel();

    ControlTunnel(const ControlTunnel&) = delete;
    ControlTunnel& operator=(const ControlTunnel&) = delete;

    // Acts once: builds the control address and prefix and gives the address to the local side.
    // Event-loop thread.
    void start();
    bool started() const noexcept { return started_.load(std::memory_order_acquire); }

    // An IPv6 packet that the local side sends, from the buffer's position on. Throws for a
    // malformed packet; packets with a source other than the control address, or with a destination
    // outside the control prefix other than ff02::1, are dropped silently.
    void handleIPv6(PacketBuffer&& packet);
    // A control-tunnel message that peer `from` delivered, from the buffer's position on. Throws for
    // a malformed packet; one whose addresses do not fit its sender is logged and dropped.
    void handleTunnelMessage(const Protocol::NodeId& from, PacketBuffer&& packet);

    // All zero until started.
    const IPv6Address& address() const noexcept { return address_; }
    const IPv6Prefix& prefix() const noexcept { return prefix_; }

private:
    Node& node_;
    IPv6Address address_;
    IPv6Prefix prefix_{IPv6Address(), 64};
    // Set once address_ and prefix_ are final; packet threads read them only after seeing it.
    std::atomic<bool> started_{false};
};

}  // namespace QD
