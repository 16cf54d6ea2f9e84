/*
 * Builds a node around a fake or socket transport, a fake tunnel device and a fake identity, and
 * supplies the steps that drive it: stepping the loop, a handshake played by a wire-level remote,
 * raw packets and a policy. The constructor keeps plain pointers to parts whose ownership it then
 * moves into the node, so these must not be used after destroy(). The thread set is started
 * separately, by start().
 */
#include "testnode.h"

#include <array>
#include <cstring>
#include <thread>

namespace QD::Testkit {

Protocol::NodeId nodeId(std::uint64_t n) {
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        // Most significant byte first: 0x0a becomes seven zero bytes and then 0x0a, so memcmp over
        // two ids orders them as their numbers.
        bytes[7 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    return Protocol::NodeId(bytes);
}

Protocol::NodeId testNetworkId() { return Protocol::NodeId("0a0b0c0d0e0f1011"); }

bool runUntil(EventLoop& loop, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // Wakes a waiting step() every 5 ms, so that done() and the deadline are looked at even when
    // nothing else happens in the loop.
    auto tick = loop.addTimer(0, 5, [] { return true; });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Asked once more, as another thread may have made it true since the loop's own check.
            return done();
        }
        loop.step();
    }
    return true;
}

void advance(EventLoop& loop, QD::Test::ManualClock& clock, std::chrono::nanoseconds by) {
    clock.advance(by);
    // Bounded: a timer that keeps itself due would otherwise hold the test here.
    for (int i = 0; i < 100 && loop.hasEvents(); ++i) {
        loop.step();
    }
}

// Plays the remote side in one go: hello, key exchange, then the reply to the node's probe. Each
// step expects the node's answer to be in the transport when deliver() returns. A false result can
// leave the node partway through the handshake. wireSent receives the two handshake messages but
// not the final reply.
bool establishSession(FakeTransport& transport, const Protocol::NodeId& nodeId, WireNode& wire,
                      const TransportAddress& from, std::vector<Bytes>* wireSent) {
    // Drops what was sent earlier, so that the count below covers only the answer to this hello.
    transport.take();
    const Bytes hello = wire.hello();
    if (wireSent != nullptr) {
        wireSent->push_back(hello);
    }
    transport.deliver(from, hello);
    std::vector<FakeTransport::Datagram> sent = transport.take();
    if (sent.size() != 1 || WireNode::header(sent[0].bytes).word.get() != 1) {
        return false;
    }
    const Protocol::KeyExchangeMsg answer = WireNode::keyExchangeOf(sent[0].bytes);
    // The node with the greater id sends with "dir1"; the node counts an equal id as greater.
    const bool wireGreaterOrEqual = std::memcmp(wire.id().data(), nodeId.data(), 8) >= 0;
    // The sending direction comes first. With wire id 0x0b and node id 0x0a, the wire side sends
    // with "dir1" and receives with "dir2"; with the labels swapped, neither side could open the
    // other's frames.
    wire.deriveKeys(answer.ephemeral_key, wireGreaterOrEqual ? "dir1" : "dir2",
                    wireGreaterOrEqual ? "dir2" : "dir1");
    const Bytes keyExchange = wire.keyExchange(answer.challenge);
    if (wireSent != nullptr) {
        wireSent->push_back(keyExchange);
    }
    transport.deliver(from, keyExchange);
    sent = transport.take();
    if (sent.empty()) {
        return false;
    }
    try {
        // Only the last datagram is examined, so anything the node sent before its probe is
        // ignored. A frame that does not open throws, which is reported as a failed handshake.
        const WireNode::Opened probe = wire.open(sent.back().bytes);
        if (probe.type != Protocol::MsgType::KeepAlive) {
            return false;
        }
        transport.deliver(from, wire.nextFrame(Protocol::MsgType::KeepAliveReply, probe.payload));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

Bytes udpPacket(const IPv4Address& source, const IPv4Address& destination, std::size_t payloadSize,
                std::uint8_t fill, std::uint16_t sourcePort, std::uint16_t destinationPort) {
    const std::size_t total = IPv4Header::kSize + 8 + payloadSize;
    Bytes packet(total, fill);
    IPv4Header header{};
    header.setVersionAndLength(4, IPv4Header::kSize);
    // The length fields hold 16 bits, so headers and payload together must not exceed 65535 bytes;
    // the cast would cut off the rest.
    header.totalLength = static_cast<std::uint16_t>(total);
    header.timeToLive = 64;
    header.protocol = 17;
    header.source = source;
    header.destination = destination;
    std::memcpy(packet.data(), &header, sizeof(header));
    std::uint8_t* udp = packet.data() + IPv4Header::kSize;
    udp[0] = static_cast<std::uint8_t>(sourcePort >> 8);
    udp[1] = static_cast<std::uint8_t>(sourcePort);
    udp[2] = static_cast<std::uint8_t>(destinationPort >> 8);
    udp[3] = static_cast<std::uint8_t>(destinationPort);
    // Header and payload in network byte order: a payload of 300 bytes gives 308, written as 1 and
    // 52.
    udp[4] = static_cast<std::uint8_t>((8 + payloadSize) >> 8);
    udp[5] = static_cast<std::uint8_t>(8 + payloadSize);
    // A zero UDP checksum over IPv4 means that none was computed.
    udp[6] = 0;
    udp[7] = 0;
    return packet;
}

void allowTo(ConnTracker& tracker, std::initializer_list<IPv4Address> destinations) {
    ConnTracker::Policy policy;
    policy.base = 0;
    for (const IPv4Address& destination : destinations) {
        policy.destinations.set(IPv4Prefix::toHostOrder(destination));
    }
    std::vector<ConnTracker::Policy> policies;
    policies.push_back(std::move(policy));
    tracker.setPolicies(std::move(policies));
}

TestNode::TestNode(EventLoop& loop, Node::Role role, const Protocol::NodeId& id, std::uint8_t extensionType,
                   Transport transport, Endpoint endpoint, std::uint16_t fakePort)
    : threads_(std::make_shared<IOThreadSet>(2, &loop)), extension_type_(extensionType) {
    auto identity = std::make_unique<FakeIdentity>(id, testNetworkId(), extensionType);
    identity_ = identity.get();
    auto tun = std::make_unique<FakeTunDevice>();
    tun_ = tun.get();
    std::unique_ptr<QD::Transport> owned;
    if (transport == Transport::UDP) {
        auto udp = std::make_unique<SocketTransport>(threads_, 0);
        // Read before ownership moves on; address() later combines it with the loopback address.
        port_ = udp->port();
        owned = std::move(udp);
    } else {
        auto fake = std::make_unique<FakeTransport>(fakePort);
        fake_transport_ = fake.get();
        port_ = fake->port();
        owned = std::move(fake);
    }
    if (endpoint == Endpoint::Tun) {
        node_ = Node::create<TunEndpointInterface>(role, threads_, std::move(owned), std::move(tun),
                                                   std::move(identity), loop);
    } else {
        node_ = Node::create<TestEndpointInterface>(role, threads_, std::move(owned), std::move(tun),
                                                    std::move(identity), loop);
    }
}

TestNode::~TestNode() { destroy(); }

void TestNode::destroy() { node_.reset(); }

// Kept apart from construction so that a test can first register its own descriptors, as
// PacketThreadDelivery::attach() requires.
void TestNode::start() { threads_->startThreads(); }

TestEndpointInterface& TestNode::endpoint() const {
    // The cast throws std::bad_cast if the node was built with the other kind of endpoint.
    return dynamic_cast<TestEndpointInterface&>(*node_->endpointInterface());
}

TunEndpointInterface& TestNode::tunEndpoint() const {
    return dynamic_cast<TunEndpointInterface&>(*node_->endpointInterface());
}

TransportAddress TestNode::address() const { return TransportAddress(IPv4Address("127.0.0.1"), port_); }

Crypto::Secp256R1::PublicKey TestNode::registeredKey() const {
    // Extension type 0 registers with the signing key itself, other types with a separate
    // registration key pair; meta() hands this key to other nodes.
    return extension_type_ == 0 ? identity_->signingKey().public_key : identity_->registrationKeyPair().public_key;
}

NodeMeta TestNode::meta(bool orchestrator, bool withAddress) const {
    NodeMeta meta;
    meta.id = id();
    meta.name = "node-" + id().toString();
    meta.public_key = registeredKey();
    meta.is_orchestrator = orchestrator;
    if (withAddress) {
        meta.transport_address = address();
    }
    return meta;
}

Node::PeerRef TestNode::peer(const Protocol::NodeId& id) const { return node_->peers().at(id); }

std::optional<Peer::State> TestNode::stateOf(const Protocol::NodeId& id) const {
    // An id without a peer gives an empty reference, hence nullopt.
    if (const Node::PeerRef ref = peer(id)) {
        return ref->state();
    }
    return std::nullopt;
}

}  // namespace QD::Testkit
