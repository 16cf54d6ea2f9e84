/*
 * Joins the node's tun device to its tunnels. Packets the system sends arrive through the device's
 * handler in recvIPv4, which checks them, answers or drops those that may not pass, and sends the
 * others to the node that owns the destination. In the other direction a caller gets a buffer from
 * allocateFrame, which accepts only this node's own addresses, and hands it to the device with
 * sendFrame. setEndpoints replaces the address list that these checks read.
 */
#include "tindrel/engine/tunendpointinterface.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "qd/log.h"
#include "tindrel/engine/node.h"

namespace QD {

namespace {

// Order counts: the same prefixes in another order are a different list, since the front entry has
// a special role.
bool sameList(const std::vector<IPv4Prefix>& a, const std::vector<IPv4Prefix>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const IPv4Prefix& x, const IPv4Prefix& y) {
        return x.address() == y.address() && x.mask() == y.mask();
    });
}

}  // namespace

TunEndpointInterface::TunEndpointInterface(Node& node) : EndpointInterface(node) {
    node_.tunDevice().ipv4_handler_ = [this](PacketBuffer&& packet) { recvIPv4(std::move(packet)); };
}

// The handler captures this object, so it must not stay in the device after the object is gone.
TunEndpointInterface::~TunEndpointInterface() { node_.tunDevice().ipv4_handler_ = nullptr; }

IPv4Prefix TunEndpointInterface::subnet() const { return subnet_; }

void TunEndpointInterface::setEndpoints(MappingMode /*mode*/, IPv4Prefix subnet,
                                        const std::vector<EndpointConfiguration>& endpoints,
                                        nlohmann::json /*settings*/) {
    // An empty list changes nothing: the earlier subnet and addresses stay in force.
    if (endpoints.empty()) {
        return;
    }
    if (endpoints.size() > 1) {
        throw std::runtime_error("TAPEndpointInterface: Only one endpoint address is supported");
    }
    subnet_ = subnet;
    const unsigned length = subnet.length();
    auto next = std::make_shared<std::vector<IPv4Prefix>>();
    if (node_.role() == Node::Role::Orchestrator) {
        // The orchestrator also answers on the subnet's first address.
        next->emplace_back(subnet.address() + 1, length);
    }
    next->emplace_back(endpoints.front().address, length);
    // A null result stands for "keep the current list"; repeating the same configuration then ends
    // here and does not add the address to the device again.
    const bool changed = addresses_.update([&](const std::vector<IPv4Prefix>& current) {
        return sameList(current, *next) ? nullptr : next;
    });
    if (!changed) {
        return;
    }
    const IPv4Address first = IPv4Prefix::fromHostOrder(next->front().address());
    QD_LOG(Log::Debug, "Got new address: {}", first);
    node_.tunDevice().addIPv4Address(first, length);
}

void TunEndpointInterface::setDNSSettings(IPv4Address server, std::vector<std::string> domains) {
    node_.tunDevice().setDNSServer(server, std::move(domains));
}

PacketBuffer TunEndpointInterface::allocateFrame(const IPv4Address& destination, std::size_t size) const {
    const std::uint32_t wanted = IPv4Prefix::toHostOrder(destination);
    for (const IPv4Prefix& own : *addresses_.get()) {
        if (own.address() == wanted) {
            return node_.tunDevice().allocateSendBuffer(size);
        }
    }
    throw std::runtime_error("TunEndpointInterface: Invalid destination");
}

void TunEndpointInterface::sendFrame(IPv4Header& /*header*/, PacketBuffer&& frame) const {
    node_.tunDevice().send(std::move(frame));
}

std::vector<IPv4Prefix> TunEndpointInterface::addresses() const { return *addresses_.get(); }

std::optional<IPv4Address> TunEndpointInterface::endpointAddress() const {
    const std::vector<IPv4Prefix>& own = *addresses_.get();
    if (own.empty()) {
        return std::nullopt;
    }
    // The same entry that setEndpoints gives to the device.
    return IPv4Prefix::fromHostOrder(own.front().address());
}

// The addresses are swapped, so the answer appears to come from the host the packet was meant for.
// The packet must already be cut to its announced length, which recvIPv4 has checked to be no less
// than the header; otherwise the subtraction could wrap. Of a 24-byte packet with a 20-byte
// header, at most 4 payload bytes are quoted.
void TunEndpointInterface::answerUnreachable(const IPv4Header& header, const PacketBuffer& packet,
                                             std::uint8_t code, std::uint16_t nextHopMTU) const {
    const std::size_t headerLength = header.headerLength();
    const std::size_t quoted = headerLength + std::min(kICMPQuotedPayload, packet.length() - headerLength);
    sendICMPMessage(header.destination, header.source, kICMPDestinationUnreachable, code, 0, nextHopMTU,
                    packet.data(), quoted);
}

void TunEndpointInterface::recvIPv4(PacketBuffer&& input) {
    // The steps below address the packet from its first byte: when it starts further on, they
    // work on a view of it.
    PacketBuffer view;
    PacketBuffer* whole = &input;
    if (input.position() != 0) {
        // The view uses input's bytes in place, so input has to outlive all the work below.
        view = PacketBuffer(input.data() + input.position(), input.remaining(), nullptr);
        whole = &view;
    }
    PacketBuffer& packet = *whole;

    // Read while the position is still 0. The reference stays on the IP header when the position
    // moves on later.
    IPv4Header& header = packet.peek<IPv4Header>();
    const std::size_t headerLength = header.headerLength();
    const std::size_t totalLength = header.totalLength.get();
    if (header.version() != 4 || headerLength < IPv4Header::kSize || totalLength < headerLength) {
        throw std::runtime_error("Failed to parse IPv4 packet");
    }
    if (totalLength > packet.length()) {
        throw std::out_of_range("Not enough space in PacketBuffer");
    }
    // Bytes behind the announced length are not part of the packet.
    packet.setLength(totalLength);
    // From here a peek reads the transport header, which the TCP branch below relies on.
    packet.setPosition(headerLength);

    // The answer carries the MTU so that the sender can use smaller packets. Oversized packets
    // without the flag carry on below. This comes before the owner lookup, so it also applies to
    // packets for this node itself.
    if (totalLength > kMTU && header.dontFragment()) {
        answerUnreachable(header, packet, kICMPFragmentationNeeded, static_cast<std::uint16_t>(kMTU));
        return;
    }

    const std::optional<Protocol::NodeId> owner = node_.orchestrationClient().endpointToNodeId(header.destination);
    if (owner && *owner == node_.identity().id()) {
        // For this node itself: back to the system as it is, without a policy check.
        TunDevice& device = node_.tunDevice();
        PacketBuffer copy = device.allocateSendBuffer(totalLength);
        std::memcpy(copy.data(), packet.data(), totalLength);
        device.send(std::move(copy));
        return;
    }

    // Asked even when no owner was found, so a denied packet to an unknown address still gets its
    // answer.
    const ConnTracker::Verdict verdict = node_.connTracker().isForwardAllowed(header, packet);
    // Only the first fragment carries the transport header; later ones are never answered and
    // never have their payload taken for a TCP header.
    const bool firstFragment = header.fragmentOffset() == 0;
    // Without a policy the packet vanishes silently, while a denial is reported to the sender so
    // that it need not wait for a timeout.
    switch (verdict) {
    case ConnTracker::NoPolicy:
        return;
    case ConnTracker::Denied:
        if (!firstFragment) {
            return;
        }
        if (header.protocol == kProtocolTCP) {
            const TCPHeader& tcp = packet.peek<TCPHeader>();
            // A reset is never answered with another.
            if ((tcp.flags & TCPHeader::kRST) == 0) {
                sendTCPReset(header.destination, header.source, tcp);
            }
        } else {
            answerUnreachable(header, packet, kICMPHostUnreachable, 0);
        }
        return;
    case ConnTracker::Allowed:
    case ConnTracker::AllowedLogged:
        break;
    }
    // Allowed, but no node holds this destination: dropped without an answer.
    if (!owner) {
        return;
    }
    // Has to happen before the packet is moved away below.
    if (header.protocol == kProtocolTCP && firstFragment) {
        clampTcpMSS(packet);
    }
    // `header` points into the packet's bytes and must not be used after this move.
    sendTunnelMessage(*owner, std::move(packet));
}

}  // namespace QD
