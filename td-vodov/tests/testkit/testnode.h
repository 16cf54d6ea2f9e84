#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <functional>
#include <memory>
#include <optional>

#include "manualclock.h"
#include "fakeidentity.h"
#include "faketransport.h"
#include "faketundevice.h"
#include "testendpointinterface.h"
#include "wirenode.h"
#include "tindrel/engine/node.h"
#include "tindrel/engine/sockettransport.h"
#include "tindrel/engine/tunendpointinterface.h"

namespace QD::Testkit {

// The node id whose eight bytes are `n` in big-endian order, so that ids compare like numbers.
Protocol::NodeId nodeId(std::uint64_t n);
Protocol::NodeId testNetworkId();

// Steps `loop` on this thread until `done` holds or `timeout` of real time has passed; each wait
// lasts at most a few milliseconds. Returns whether `done` held.
bool runUntil(EventLoop& loop, const std::function<bool()>& done,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Moves `clock` on by `by` and runs what that makes due on `loop`, without waiting.
void advance(EventLoop& loop, QD::Test::ManualClock& clock, std::chrono::nanoseconds by);

// Runs the signed handshake between the node behind `transport` (id `nodeId`) and `wire`, which
// opens with a Hello from `from`, until the node counts the session as a direct one: the node's
// KeyExchange, the wire's, the node's first KeepAlive and the wire's answer to it. Consumes what
// the node sent up to its KeepAlive; what the answer makes it send (messages it had queued) stays
// in the transport. Afterwards the wire's next frame carries counter 17. Returns
// false when the node does not answer as the protocol says. With `wireSent`, the wire's Hello and
// KeyExchange are appended to it, for a test that plays them again.
bool establishSession(FakeTransport& transport, const Protocol::NodeId& nodeId, WireNode& wire,
                      const TransportAddress& from, std::vector<Bytes>* wireSent = nullptr);

// An IPv4 UDP packet from `source` to `destination` with `payloadSize` bytes of `fill` after the
// UDP header.
Bytes udpPacket(const IPv4Address& source, const IPv4Address& destination, std::size_t payloadSize,
                std::uint8_t fill = 0x5a, std::uint16_t sourcePort = 1000, std::uint16_t destinationPort = 2000);
// Makes `tracker` allow every packet to one of `destinations`.
void allowTo(ConnTracker& tracker, std::initializer_list<IPv4Address> destinations);
// A record's bytes, and a record read from bytes (which must be exactly as long).
template <typename Record>
Bytes bytesOf(const Record& record) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
    return Bytes(p, p + sizeof(Record));
}
template <typename Record>
Record recordOf(const Bytes& bytes) {
    if (bytes.size() != sizeof(Record)) {
        throw std::length_error("record of the wrong size");
    }
    Record record;
    std::memcpy(&record, bytes.data(), sizeof(Record));
    return record;
}

// A node for tests with its parts: a fake identity, a fake tunnel device, the test endpoint
// interface or the node's own tunnel endpoint interface, and either the UDP transport on an ephemeral loopback port (served by its own I/O
// thread set once started) or a recording fake transport. Timers run on `loop`.
class TestNode {
public:
    enum class Transport { UDP, Fake };
    enum class Endpoint { Test, Tun };

    // A fake transport says it has `fakePort`.
    TestNode(EventLoop& loop, Node::Role role, const Protocol::NodeId& id, std::uint8_t extensionType = 0,
             Transport transport = Transport::UDP, Endpoint endpoint = Endpoint::Test, std::uint16_t fakePort = 4500);
    ~TestNode();

    TestNode(const TestNode&) = delete;
    TestNode& operator=(const TestNode&) = delete;

    // Starts the I/O threads (UDP transport only).
    void start();

    Node& node() const { return *node_; }
    FakeIdentity& identity() const { return *identity_; }
    FakeTunDevice& tun() const { return *tun_; }
    // The endpoint interface of the kind the node was built with.
    TestEndpointInterface& endpoint() const;
    TunEndpointInterface& tunEndpoint() const;
    // Null unless built with the fake transport.
    FakeTransport* fakeTransport() const { return fake_transport_; }
    const std::shared_ptr<IOThreadSet>& threads() const { return threads_; }

    const Protocol::NodeId& id() const { return identity_->id(); }
    // 127.0.0.1 and the transport's port.
    TransportAddress address() const;
    // The key another node must know for this one: the signing key without an extension, the
    // registration key with one.
    Crypto::Secp256R1::PublicKey registeredKey() const;
    // This node as another node knows it.
    NodeMeta meta(bool orchestrator, bool withAddress) const;

    // The peer of `id`, without creating one.
    Node::PeerRef peer(const Protocol::NodeId& id) const;
    std::optional<Peer::State> stateOf(const Protocol::NodeId& id) const;

    // Destroys the node now (the destructor does it otherwise).
    void destroy();

private:
    std::shared_ptr<IOThreadSet> threads_;
    FakeIdentity* identity_ = nullptr;
    FakeTunDevice* tun_ = nullptr;
    FakeTransport* fake_transport_ = nullptr;
    std::uint16_t port_ = 0;
    std::uint8_t extension_type_ = 0;
    std::unique_ptr<Node> node_;
};

}  // namespace QD::Testkit
