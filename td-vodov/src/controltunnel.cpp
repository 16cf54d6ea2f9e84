/*
 * Derives the node's own IPv6 address and prefix in the tunnel from its identity, at construction
 * for the orchestrator role and otherwise at the first start(), with later calls changing nothing.
 */
#include "tindrel/controltunnel.h"

#include <array>
#include <cstring>
#include <utility>

#include "tindrel/node.h"

namespace QD {

ControlTunnel::ControlTunnel(Node& node) : node_(node) {
    if (node_.role() == Node::Role::Orchestrator) {
        start();
    }
}

ControlTunnel::~ControlTunnel() = default;

void ControlTunnel::start() {
    if (started_) {
        return;
    }
    started_ = true;
    const Identity& identity = node_.identity();
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0xfc;
    // Byte 0 of the network id gives way to 0xfc and bytes 1 to 7 keep their positions, so nodes
    // of one network share the /64.
    std::memcpy(bytes.data() + 1, identity.networkId().data() + 1, 7);
    std::memcpy(bytes.data() + 8, identity.id().data(), 8);
    address_ = IPv6Address(bytes);
    std::array<std::uint8_t, 16> network = bytes;
    std::memset(network.data() + 8, 0, 8);
    prefix_ = IPv6Prefix(IPv6Address(network), 64);
}

void ControlTunnel::handleTunnelMessage(const Protocol::NodeId& /*from*/, PacketBuffer&& /*packet*/) {}

}  // namespace QD
