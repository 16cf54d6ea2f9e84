#pragma once

#include "qd/ipv6address.h"
#include "qd/ipv6prefix.h"
#include "qd/octetarray.h"
#include "qd/packetbuffer.h"

namespace QD {

class Node;

// The IPv6 network between a node and its network's orchestrators, carried inside the peer
// protocol as control-tunnel messages. Every node's control address is 0xfc, bytes 1 to 7 of the
// network id and the 8-byte node id, in a /64 that the whole network shares.
//
// So far this holds the control address and the start that the node asks for; the routing of
// packets between the local IPv6 side and the peers is not built yet, and messages that peers
// deliver are dropped.
class ControlTunnel {
public:
    // A node of the orchestrator role starts at once; clients start when the orchestrators are
    // first known.
    explicit ControlTunnel(Node& node);
    ~ControlTunnel();

    ControlTunnel(const ControlTunnel&) = delete;
    ControlTunnel& operator=(const ControlTunnel&) = delete;

    // Acts once: builds the control address and prefix. Event-loop thread.
    void start();
    bool started() const noexcept { return started_; }

    // A control-tunnel message that peer `from` delivered. Dropped for now.
    void handleTunnelMessage(const Protocol::NodeId& from, PacketBuffer&& packet);

    // All zero until started.
    const IPv6Address& address() const noexcept { return address_; }
    const IPv6Prefix& prefix() const noexcept { return prefix_; }

private:
    Node& node_;
    IPv6Address address_;
    IPv6Prefix prefix_{IPv6Address(), 64};
    bool started_ = false;
};

}  // namespace QD
