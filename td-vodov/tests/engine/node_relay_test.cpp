// The relay services of a node in the orchestrator role, driven by two scripted client nodes:
// Connect turned into ConnectRequest with the address that the target can use, transport-address
// answers, RelayTo turned into Relayed, and the certificate in low keep-alives.

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/logcapture.h"
#include "testkit/testnode.h"
#include "testkit/wirenode.h"

namespace {

using namespace std::chrono_literals;
using namespace QD::Testkit;
using QD::IPv4Address;
using QD::Node;
using QD::Peer;
using QD::TransportAddress;
using QD::Protocol::MsgType;

const TransportAddress kRequesterAddress(IPv4Address("198.51.100.7"), 40000);

// Each test makes its node with connect() or by hand. deliver() then hands the node a datagram,
// and its answers are in take() as soon as it returns, without a run of the loop. The node is
// declared last, so it is destroyed before the loop it runs on.
class OrchestratorRelay : public ::testing::Test {
protected:
    void SetUp() override { advance(loop, clock, 0s); }

    // The orchestrator with Connected sessions to A (at kRequesterAddress) and B (at `bAddress`).
    void connect(const TransportAddress& bAddress, const std::string& certificate = "") {
        node = std::make_unique<TestNode>(loop, Node::Role::Orchestrator, nodeId(0x90), 0, TestNode::Transport::Fake);
        if (!certificate.empty()) {
            node->node().orchestrationClient().setNodeCertificate(node->id(), certificate);
        }
        // The directory must list A and B before their handshakes start: that is where the
        // orchestrator gets their keys from.
        node->node().orchestrationClient().publishNodeMeta({{a.id(), a.meta(false)}, {b.id(), b.meta(false)}});
        ASSERT_TRUE(establishSession(transport(), node->id(), a, kRequesterAddress));
        ASSERT_TRUE(establishSession(transport(), node->id(), b, bAddress));
        ASSERT_EQ(node->stateOf(a.id()), Peer::State::Connected);
        ASSERT_EQ(node->stateOf(b.id()), Peer::State::Connected);
        b_address = bAddress;
        // Drops what the two handshakes left behind, so a test's first take() sees only the
        // reaction to its own datagram.
        transport().take();
    }

    FakeTransport& transport() { return *node->fakeTransport(); }

    // What the orchestrator sent to B, opened.
    std::vector<WireNode::Opened> toB() {
        std::vector<WireNode::Opened> out;
        // take() empties the transport, so a later toB() starts from nothing. A datagram to A's
        // address fails the check below, so toB() also shows that the requester got no answer.
        for (const auto& datagram : transport().take()) {
            EXPECT_EQ(datagram.destination, b_address);
            out.push_back(b.open(datagram.bytes));
        }
        return out;
    }

    Bytes connectFor(const QD::Protocol::NodeId& target) const {
        QD::Protocol::ConnectMsg connect{};
        connect.target = target;
        connect.ephemeral_key = a.ephemeral.public_key;
        connect.local_address = IPv4Address("192.168.1.10");
        connect.local_port = 50000;
        return bytesOf(connect);
    }

    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    LogCapture log;
    WireNode a{nodeId(0x0a)};
    WireNode b{nodeId(0x0b)};
    TransportAddress b_address;
    std::unique_ptr<TestNode> node;
};

TEST_F(OrchestratorRelay, ConnectBehindTheSamePublicAddressRevealsTheLocalOne) {
    // A is at port 40000 and B at port 40001 of the same IP, so the comparison must leave the port
    // out.
    connect(TransportAddress(IPv4Address("198.51.100.7"), 40001));
    transport().deliver(kRequesterAddress, a.nextFrame(MsgType::Connect, connectFor(b.id())));
    const auto frames = toB();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].type, MsgType::ConnectRequest);
    const auto request = recordOf<QD::Protocol::ConnectRequestMsg>(frames[0].payload);
    EXPECT_EQ(request.requester, a.id());
    EXPECT_EQ(request.ephemeral_key, a.ephemeral.public_key);
    EXPECT_EQ(request.address.ip_version, 4);
    // IP and port both come from A's message: 50000, not the 40000 that the orchestrator sees.
    EXPECT_EQ(IPv4Address(request.address.address), IPv4Address("192.168.1.10"));
    EXPECT_EQ(request.address.port.get(), 50000);
    EXPECT_TRUE(log.contains("Debug", "Connect " + a.id().toString() + " -> " + b.id().toString() +
                                          ": Sending local address: 192.168.1.10"));
}

TEST_F(OrchestratorRelay, ConnectOtherwiseRevealsThePublicAddress) {
    connect(TransportAddress(IPv4Address("203.0.113.9"), 4500));
    transport().deliver(kRequesterAddress, a.nextFrame(MsgType::Connect, connectFor(b.id())));
    const auto frames = toB();
    ASSERT_EQ(frames.size(), 1u);
    const auto request = recordOf<QD::Protocol::ConnectRequestMsg>(frames[0].payload);
    EXPECT_EQ(request.address.ip_version, 4);
    EXPECT_EQ(request.address.toTransportAddress(), kRequesterAddress);
    // The address field has 16 bytes, of which IPv4 fills the first 4; the other 12 must be zero.
    EXPECT_EQ(0, std::memcmp(request.address.address + 4, Bytes(12, 0).data(), 12));

    // For a target without a peer: nothing, and no log line.
    log.clear();
    transport().deliver(kRequesterAddress, a.nextFrame(MsgType::Connect, connectFor(nodeId(0x77))));
    EXPECT_TRUE(transport().take().empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(OrchestratorRelay, TransportAddressIsAnsweredOnlyForConnectedPeers) {
    connect(TransportAddress(IPv4Address("203.0.113.9"), 4500));
    QD::Protocol::PeerTransportAddressRequestMsg request{};
    request.node = b.id();
    transport().deliver(kRequesterAddress, a.nextFrame(MsgType::PeerTransportAddressRequest, bytesOf(request)));
    auto sent = transport().take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, kRequesterAddress);
    const WireNode::Opened answer = a.open(sent[0].bytes);
    ASSERT_EQ(answer.type, MsgType::PeerTransportAddress);
    const auto message = recordOf<QD::Protocol::PeerTransportAddressMsg>(answer.payload);
    EXPECT_EQ(message.node, b.id());
    EXPECT_EQ(message.address.ip_version, 4);
    // The initializer leaves the other twelve bytes zero, so comparing 16 checks the address and
    // its padding at once.
    const std::uint8_t expected[16] = {203, 0, 113, 9};
    EXPECT_EQ(0, std::memcmp(message.address.address, expected, 16));
    EXPECT_EQ(message.address.port.get(), 4500);

    // B keeps its peer but is no longer Connected, which is enough to leave the request
    // unanswered. The take() after it drops whatever the state change itself sends.
    node->peer(b.id())->setState(Peer::State::Relaying);
    transport().take();
    transport().deliver(kRequesterAddress, a.nextFrame(MsgType::PeerTransportAddressRequest, bytesOf(request)));
    request.node = nodeId(0x77);
    transport().deliver(kRequesterAddress, a.nextFrame(MsgType::PeerTransportAddressRequest, bytesOf(request)));
    EXPECT_TRUE(transport().take().empty());
}

TEST_F(OrchestratorRelay, RelayToForwardsOnlyTheSendersOwnFrames) {
    connect(TransportAddress(IPv4Address("203.0.113.9"), 4500));
    const auto relayTo = [&](const Bytes& inner) {
        // The payload of RelayTo is the target's 8-byte id followed by the frame to forward.
        Bytes payload(b.id().data(), b.id().data() + 8);
        payload.insert(payload.end(), inner.begin(), inner.end());
        transport().deliver(kRequesterAddress, a.nextFrame(MsgType::RelayTo, payload));
    };
    const Bytes inner = a.frame(700, MsgType::Data, Bytes(60, 0x42));
    relayTo(inner);
    const auto frames = toB();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, MsgType::Relayed);
    // B gets the inner frame byte for byte, with the target id cut off; only the outer frame is
    // new.
    EXPECT_EQ(frames[0].payload, inner);

    // A sends this through its own session although B made the frame: the sender inside must match
    // the session it came through.
    relayTo(b.frame(701, MsgType::Data, Bytes(60, 0x42)));  // someone else's frame
    // This one is A's own, so it is the word in its header that stops it.
    Bytes handshake = a.hello();
    handshake[8] = 15;  // a counter of 15 is a handshake word
    relayTo(handshake);
    EXPECT_TRUE(transport().take().empty());
    EXPECT_FALSE(log.contains("Warning", ""));
}

TEST_F(OrchestratorRelay, LowKeepAlivesCarryTheOrchestratorsCertificate) {
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIBtest\n-----END CERTIFICATE-----\n";
    // The handshake is played by hand here, because connect() throws away the datagram this test
    // examines: the keep-alive that follows the key exchange.
    node = std::make_unique<TestNode>(loop, Node::Role::Orchestrator, nodeId(0x90), 0, TestNode::Transport::Fake);
    node->node().orchestrationClient().setNodeCertificate(node->id(), pem);
    node->node().orchestrationClient().publishNodeMeta({{a.id(), a.meta(false)}});
    transport().deliver(kRequesterAddress, a.hello());
    const auto answer = WireNode::keyExchangeOf(transport().take().at(0).bytes);
    // The keys need the ephemeral key from the answer, so they can be derived only now, and must
    // be in place before a.open() below. The order of the two labels follows from which id is
    // lower.
    a.deriveKeys(answer.ephemeral_key, "dir2", "dir1");  // 0x0a < 0x90
    transport().deliver(kRequesterAddress, a.keyExchange(answer.challenge));
    const auto sent = transport().take();
    ASSERT_EQ(sent.size(), 2u);
    const WireNode::Opened probe = a.open(sent[1].bytes);
    EXPECT_EQ(keepAliveValue(probe.payload), 0u);
    // The value takes the first 8 bytes of the payload; the rest is the certificate text,
    // unchanged.
    EXPECT_EQ(std::string(probe.payload.begin() + 8, probe.payload.end()), pem);

    // At value 70 the reply is the bare payload: the certificate rides only on low values such as
    // the 0 above.
    transport().deliver(kRequesterAddress, a.nextFrame(MsgType::KeepAlive, keepAlivePayload(70)));
    const WireNode::Opened reply = a.open(transport().take().at(0).bytes);
    EXPECT_EQ(reply.payload, keepAlivePayload(70));
}

}  // namespace
