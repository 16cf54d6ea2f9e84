/*
 * Carries IPv6 packets between this node's control address and those of other nodes. handleIPv6
 * takes packets from the tun device or the lwIP stack and sends them to peers as
 * ControlTunnelMessage; handleTunnelMessage checks such a message from a peer and hands it to the
 * local side. Both drop well-formed packets until start() has set address_ and prefix_ and raised
 * started_.
 */
#include "tindrel/engine/controltunnel.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "qd/log.h"
#include "tindrel/engine/node.h"
#include "tindrel/engine/protocol.h"

namespace QD {

namespace {

constexpr std::size_t kIPv6HeaderSize = 40;
constexpr std::size_t kPayloadLengthOffset = 4;
constexpr std::size_t kSourceOffset = 8;
constexpr std::size_t kDestinationOffset = 24;

// The fixed IPv6 header at the buffer's position, as far as the control tunnel reads it.
struct IPv6View {
    IPv6Address source;
    IPv6Address destination;
    std::size_t payloadLength;
};

IPv6View parseIPv6(const PacketBuffer& packet) {
    const auto& header = packet.peek<std::array<std::uint8_t, kIPv6HeaderSize>>();
    if (header[0] >> 4 != 6) {
        throw std::runtime_error("Failed to parse IPv6 packet");
    }
    // The payload length is big-endian and leaves out the 40 header bytes: 0x05 0x14 gives 5 * 256
    // + 20 = 1300.
    return IPv6View{
        IPv6Address(header.data() + kSourceOffset),
        IPv6Address(header.data() + kDestinationOffset),
        std::size_t{header[kPayloadLengthOffset]} << 8 | header[kPayloadLengthOffset + 1],
    };
}

// The node id in the last 8 bytes of a control address.
Protocol::NodeId nodeIdOf(const IPv6Address& address) { return Protocol::NodeId(address.data() + 8); }

// The bytes from the buffer's position to its length, as a buffer of their own that starts at its
// first byte: the form that the peers and the userspace stack send whole.
PacketBuffer fromPosition(PacketBuffer& packet) {
    return PacketBuffer(packet.data() + packet.position(), packet.remaining(), nullptr);
}

}  // namespace

ControlTunnel::ControlTunnel(Node& node) : node_(node) {
    node_.tunDevice().ipv6_handler_ = [this](PacketBuffer&& packet) { handleIPv6(std::move(packet)); };
    if (node_.role() == Node::Role::Orchestrator) {
        start();
    }
}

ControlTunnel::~ControlTunnel() {
    // The installed handlers capture this, so empty ones must replace them before the object is
    // gone.
    node_.tunDevice().ipv6_handler_ = [](PacketBuffer&&) {};
    if (LWIPInterface* lwip = node_.lwipInterface()) {
        lwip->setIPv6Handler([](PacketBuffer&&) {});
    }
}

void ControlTunnel::start() {
    if (started()) {
        return;
    }
    const Identity& identity = node_.identity();
    address_ = Protocol::controlAddress(identity.networkId(), identity.id());
    std::array<std::uint8_t, 16> network = address_.bytes();
    // Clearing the last 8 bytes, which nodeIdOf reads as the node id, leaves the /64 that the
    // control addresses of this network share.
    std::memset(network.data() + 8, 0, 8);
    prefix_ = IPv6Prefix(IPv6Address(network), 64);
    // Raised only after address_ and prefix_ are written, and with release order, so that a thread
    // which acquires the flag also sees both values.
    started_.store(true, std::memory_order_release);

    if (LWIPInterface* lwip = node_.lwipInterface()) {
        lwip->addIPv6Address(address_);
        lwip->setIPv6Handler([this](PacketBuffer&& packet) { handleIPv6(std::move(packet)); });
    } else {
        node_.tunDevice().addIPv6Address(address_);
    }
}

void ControlTunnel::handleIPv6(PacketBuffer&& packet) {
    const IPv6View header = parseIPv6(packet);
    // The subtraction relies on parseIPv6 having read 40 bytes already. With 100 bytes remaining,
    // a payload length of 60 passes and 61 throws; bytes behind the payload are tolerated here,
    // unlike in handleTunnelMessage.
    if (header.payloadLength > packet.remaining() - kIPv6HeaderSize) {
        throw std::runtime_error("Received truncated IPv6 packet");
    }
    if (!started() || header.source != address_) {
        return;
    }
    const bool toAll = header.destination == kAllOrchestrators;
    // The group address is tested on its own because it need not lie within the node prefix.
    if (!toAll && !prefix_.contains(header.destination)) {
        return;
    }
    PacketBuffer whole = fromPosition(packet);
    // A packet to our own address goes straight back to the device instead of to a peer.
    if (header.destination == address_) {
        TunDevice& device = node_.tunDevice();
        PacketBuffer copy = device.allocateSendBuffer(whole.length());
        std::memcpy(copy.data(), whole.data(), whole.length());
        device.send(std::move(copy));
        return;
    }
    if (toAll) {
        node_.broadcastOrchestrators(Protocol::MsgType::ControlTunnelMessage, whole);
        return;
    }
    node_.send(nodeIdOf(header.destination), Protocol::MsgType::ControlTunnelMessage, whole);
}

void ControlTunnel::handleTunnelMessage(const Protocol::NodeId& from, PacketBuffer&& packet) {
    const IPv6View header = parseIPv6(packet);
    const std::size_t size = packet.remaining();
    if (size > header.payloadLength + kIPv6HeaderSize) {
        // Trailing bytes behind the IPv6 packet. A shorter message is left to the receiving stack.
        throw std::runtime_error("Failed to parse IPv6 packet");
    }
    // This compares only the last 8 bytes of the source. The prefix check further down covers the
    // first 8, so together they tie the whole address to the sending peer.
    if (nodeIdOf(header.source) != from) {
        QD_LOG(Log::Debug, "ControlTunnel: Invalid source address from {}", from);
        return;
    }
    const bool toUs = started() && (header.destination == address_ || header.destination == kAllOrchestrators);
    // prefix_ is read only when toUs holds, and thus only after start() has filled it.
    if (!toUs || !prefix_.contains(header.source)) {
        QD_LOG(Log::Debug, "ControlTunnel: Invalid source or destination address from {}", from);
        return;
    }
    if (LWIPInterface* lwip = node_.lwipInterface()) {
        lwip->input(fromPosition(packet));
        return;
    }
    TunDevice& device = node_.tunDevice();
    PacketBuffer copy = device.allocateSendBuffer(size);
    std::memcpy(copy.data(), packet.data() + packet.position(), size);
    device.send(std::move(copy));
}

}  // namespace QD
