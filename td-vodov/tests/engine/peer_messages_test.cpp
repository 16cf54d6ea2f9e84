// Encrypted messages of a peer, driven by scripted remote nodes over a recording transport: the
// anti-replay window, the queue before a session, the path rules, the Data path into the tunnel,
// certificates in keep-alives, ConnectRequest and transport-address messages, and the relayed
// messages that must not re-enter the receive path they arrive on.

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

// ---- The window on its own ---------------------------------------------------------------------

TEST(ReplayWindow, AcceptsEachCounterOnceWithinSixtyFourBelowTheHighest) {
    Peer::ReplayWindow window;
    const std::pair<std::uint64_t, bool> steps[] = {
        {15, false},  // below the first counter of a session
        {16, true},  {18, true}, {17, true},  {17, false},
        {100, true}, {37, true}, {36, false},  // 100 - 36 = 64: too old
        {100, false}, {37, false}, {99, true}, {164, true}, {101, true}, {101, false}, {100, false},
        {1000, true}, {999, true}, {1000, false}, {937, true}, {936, false},
    };
    for (const auto& [counter, accepted] : steps) {
        SCOPED_TRACE(counter);
        const std::optional<Peer::ReplayWindow> next = window.accept(counter);
        ASSERT_EQ(next.has_value(), accepted);
        if (next) {
            window = *next;
        }
    }
    // A jump of 64 or more leaves only the new highest counter in the window.
    Peer::ReplayWindow fresh;
    fresh = *fresh.accept(16);
    fresh = *fresh.accept(16 + 64);
    EXPECT_TRUE(fresh.accept(17).has_value());
    EXPECT_FALSE(fresh.accept(16).has_value());
}

// ---- Sessions with scripted nodes --------------------------------------------------------------

const TransportAddress kOrchestratorAddress(IPv4Address("192.0.2.9"), 4000);
const TransportAddress kPeerAddress(IPv4Address("198.51.100.7"), 40000);
const TransportAddress kOtherAddress(IPv4Address("203.0.113.9"), 4500);
const IPv4Address kOwnEndpoint("10.1.0.1");
const IPv4Address kPeerEndpoint("10.1.0.9");

// A client node with a scripted orchestrator, both Connected, and a scripted peer node.
class ClientSessions : public ::testing::Test {
protected:
    void SetUp() override {
        advance(loop, clock, 0s);
        node = std::make_unique<TestNode>(loop, Node::Role::Client, nodeId(0x10), 0, TestNode::Transport::Fake);
        node->node().setOrchestrators({orchestrator.meta(true, kOrchestratorAddress)});
        ASSERT_TRUE(establishSession(transport(), node->id(), orchestrator, kOrchestratorAddress));
        ASSERT_EQ(node->stateOf(orchestrator.id()), Peer::State::Connected);
        ASSERT_EQ(node->node().orchestrationNode(), orchestrator.id());
        node->endpoint().addOwnAddress(kOwnEndpoint);
        node->node().orchestrationClient().publishEndpointNodes(
            {{kPeerEndpoint, peer.id()}, {kOwnEndpoint, node->id()}, {IPv4Address("10.1.0.7"), nodeId(0x77)}});
        transport().take();
    }

    FakeTransport& transport() { return *node->fakeTransport(); }
    std::vector<FakeTransport::Datagram> sent() { return transport().take(); }

    // Lists the peer node in the directory, with its registered key or without one.
    void listPeer(bool withKey) {
        QD::NodeMeta meta = peer.meta(false);
        if (!withKey) {
            meta.public_key = {};
        }
        node->node().orchestrationClient().publishNodeMeta({{peer.id(), meta}});
    }

    // A signed session with the peer node straight from the network.
    void connectPeer() {
        listPeer(true);
        ASSERT_TRUE(establishSession(transport(), node->id(), peer, kPeerAddress));
        ASSERT_EQ(node->stateOf(peer.id()), Peer::State::Connected);
        transport().take();
    }

    // `inner` (a datagram of another node) as the orchestrator relays it.
    Bytes relayed(const Bytes& inner) { return orchestrator.nextFrame(MsgType::Relayed, inner); }

    // The inner datagram of a RelayTo that the node sent to the orchestrator.
    Bytes relayedInner(const FakeTransport::Datagram& datagram, const QD::Protocol::NodeId& destination) {
        EXPECT_EQ(datagram.destination, kOrchestratorAddress);
        const WireNode::Opened relayTo = orchestrator.open(datagram.bytes);
        EXPECT_EQ(relayTo.type, MsgType::RelayTo);
        EXPECT_EQ(QD::Protocol::NodeId(relayTo.payload.data()), destination);
        return Bytes(relayTo.payload.begin() + 8, relayTo.payload.end());
    }

    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    LogCapture log;
    WireNode orchestrator{nodeId(0x90)};
    WireNode peer{nodeId(0x20)};
    std::unique_ptr<TestNode> node;
};

TEST_F(ClientSessions, ForgedTagLeavesTheWindowUnchanged) {
    const std::uint64_t counter = orchestrator.next_counter;
    Bytes genuine = orchestrator.nextFrame(MsgType::KeepAlive, keepAlivePayload(70));
    Bytes forged = genuine;
    forged.back() ^= 0x01;
    transport().deliver(kOrchestratorAddress, forged);
    EXPECT_TRUE(log.contains("Warning", "Failed to verify decrypted message"));
    EXPECT_TRUE(sent().empty());

    transport().deliver(kOrchestratorAddress, genuine);
    auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    const WireNode::Opened reply = orchestrator.open(answers[0].bytes);
    EXPECT_EQ(reply.type, MsgType::KeepAliveReply);
    EXPECT_EQ(keepAliveValue(reply.payload), 70u);

    transport().deliver(kOrchestratorAddress, genuine);  // a replay
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(WireNode::header(genuine).word.get(), counter);
}

TEST_F(ClientSessions, QueueKeepsTheTenNewestAndDrainsThemInOrder) {
    WireNode target(nodeId(0x30));
    node->node().orchestrationClient().publishNodeMeta({{target.id(), target.meta(false, kPeerAddress)}});
    for (std::uint8_t i = 1; i <= 11; ++i) {
        Bytes payload(40, i);
        node->node().send(target.id(), MsgType::Data, QD::PacketBuffer(payload.data(), payload.size(), [](std::uint8_t*) {}));
    }
    EXPECT_EQ(node->stateOf(target.id()), Peer::State::SendingHello);
    EXPECT_TRUE(sent().empty());

    ASSERT_TRUE(establishSession(transport(), node->id(), target, kPeerAddress));
    const auto drained = sent();
    ASSERT_EQ(drained.size(), 10u);
    for (std::size_t i = 0; i < drained.size(); ++i) {
        const WireNode::Opened frame = target.open(drained[i].bytes);
        EXPECT_EQ(frame.type, MsgType::Data);
        EXPECT_EQ(frame.counter, 17 + i);
        EXPECT_EQ(frame.payload, Bytes(40, static_cast<std::uint8_t>(i + 2)));
    }
}

// A ConnectRequest for a peer that asked for the connection itself: keys, KeyVerification, no
// Connect back, and a probe both directly and through the relay. The peer's own probe that
// arrives directly counts only as Relaying; its answer to our probe makes the path direct.
TEST_F(ClientSessions, MediatedSessionMovesFromProbesToConnected) {
    listPeer(false);
    const auto ref = node->node().peer(peer.id(), false);
    ASSERT_EQ(ref->state(), Peer::State::SendingConnect);
    const auto connects = sent();
    ASSERT_EQ(connects.size(), 1u);
    const auto connect = recordOf<QD::Protocol::ConnectMsg>(orchestrator.open(connects[0].bytes).payload);
    EXPECT_EQ(connect.target, peer.id());

    QD::Protocol::ConnectRequestMsg request{};
    request.requester = peer.id();
    request.ephemeral_key = peer.ephemeral.public_key;
    request.address.set(kPeerAddress);
    transport().deliver(kOrchestratorAddress, orchestrator.nextFrame(MsgType::ConnectRequest, bytesOf(request)));
    EXPECT_EQ(ref->state(), Peer::State::KeyVerification);
    EXPECT_EQ(ref->transportAddress(), kPeerAddress);
    auto probes = sent();
    ASSERT_EQ(probes.size(), 2u);  // no Connect back: the peer asked
    peer.deriveKeys(connect.ephemeral_key, "dir1", "dir2");  // 0x20 > 0x10: the peer sends with "dir1"
    EXPECT_EQ(probes[0].destination, kPeerAddress);
    EXPECT_EQ(peer.open(probes[0].bytes).type, MsgType::KeepAlive);
    EXPECT_EQ(peer.open(relayedInner(probes[1], peer.id())).type, MsgType::KeepAlive);

    // Its probe from another address: Relaying, the address adopted, answered directly.
    transport().deliver(kOtherAddress, peer.nextFrame(MsgType::KeepAlive, keepAlivePayload(0)));
    EXPECT_EQ(ref->state(), Peer::State::Relaying);
    EXPECT_EQ(ref->transportAddress(), kOtherAddress);
    auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].destination, kOtherAddress);
    EXPECT_EQ(peer.open(answers[0].bytes).type, MsgType::KeepAliveReply);

    transport().deliver(kOtherAddress, peer.nextFrame(MsgType::KeepAliveReply, keepAlivePayload(0)));
    EXPECT_EQ(ref->state(), Peer::State::Connected);

    // Relayed traffic afterwards neither demotes it nor moves its address.
    transport().deliver(kOrchestratorAddress, relayed(peer.nextFrame(MsgType::KeepAliveReply, keepAlivePayload(1))));
    EXPECT_EQ(ref->state(), Peer::State::Connected);
    EXPECT_EQ(ref->transportAddress(), kOtherAddress);
}

TEST_F(ClientSessions, ConnectRequestForAConnectedPeerRenegotiates) {
    connectPeer();
    const auto ref = node->peer(peer.id());
    WireNode renewed(peer.id());
    QD::Protocol::ConnectRequestMsg request{};
    request.requester = peer.id();
    request.ephemeral_key = renewed.ephemeral.public_key;
    request.address.set(kOtherAddress);
    transport().deliver(kOrchestratorAddress, orchestrator.nextFrame(MsgType::ConnectRequest, bytesOf(request)));
    EXPECT_EQ(ref->state(), Peer::State::KeyVerification);
    const auto out = sent();
    ASSERT_EQ(out.size(), 3u);  // our Connect, a direct probe, a relayed probe
    const auto connect = recordOf<QD::Protocol::ConnectMsg>(orchestrator.open(out[0].bytes).payload);
    EXPECT_EQ(connect.target, peer.id());
    renewed.deriveKeys(connect.ephemeral_key, "dir1", "dir2");
    EXPECT_EQ(out[1].destination, kOtherAddress);
    EXPECT_EQ(renewed.open(out[1].bytes).type, MsgType::KeepAlive);
    EXPECT_EQ(renewed.open(relayedInner(out[2], peer.id())).type, MsgType::KeepAlive);
}

TEST_F(ClientSessions, ConnectRequestsThatCannotBeUsed) {
    listPeer(false);
    const auto ref = node->node().peer(peer.id(), false);
    sent();
    QD::Protocol::ConnectRequestMsg request{};
    request.requester = peer.id();
    request.ephemeral_key = peer.ephemeral.public_key;
    request.address.set(kPeerAddress);
    request.address.ip_version = 5;
    transport().deliver(kOrchestratorAddress, orchestrator.nextFrame(MsgType::ConnectRequest, bytesOf(request)));
    EXPECT_TRUE(log.contains("Warning", "handleConnectRequestMessage: Unknown IP version (5) for peer " +
                                            peer.id().toString()));
    EXPECT_EQ(ref->state(), Peer::State::SendingConnect);

    // In the name of the orchestrator that delivers it: dropped, the session stays as it was.
    request.requester = orchestrator.id();
    request.address.set(kPeerAddress);
    transport().deliver(kOrchestratorAddress, orchestrator.nextFrame(MsgType::ConnectRequest, bytesOf(request)));
    EXPECT_EQ(node->stateOf(orchestrator.id()), Peer::State::Connected);
    transport().deliver(kOrchestratorAddress, orchestrator.nextFrame(MsgType::KeepAlive, keepAlivePayload(80)));
    const auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(keepAliveValue(orchestrator.open(answers[0].bytes).payload), 80u);

    // From a node that is not an orchestrator: ignored.
    node->node().setPeerPublicKey(peer.id(), peer.registeredKey());
    connectPeer();
    WireNode third(nodeId(0x55));
    QD::NodeMeta thirdMeta = third.meta(false);
    thirdMeta.public_key = {};
    node->node().orchestrationClient().publishNodeMeta({{peer.id(), peer.meta(false)}, {third.id(), thirdMeta}});
    request.requester = third.id();
    transport().deliver(kPeerAddress, peer.nextFrame(MsgType::ConnectRequest, bytesOf(request)));
    EXPECT_FALSE(node->peer(third.id()));
    EXPECT_TRUE(sent().empty());
}

// With two orchestrators, a message that one relays from the other may carry, further in, a
// datagram or a ConnectRequest in the name of the first: its receive path is held by this very
// dispatch. Both are dropped, and every receive path is free afterwards.
TEST_F(ClientSessions, RelayedMessagesInTheNameOfARelayTheyCameThroughAreDropped) {
    const TransportAddress secondAddress(IPv4Address("192.0.2.8"), 41001);
    WireNode second(nodeId(0x91));
    node->node().setOrchestrators(
        {orchestrator.meta(true, kOrchestratorAddress), second.meta(true, secondAddress)});
    ASSERT_TRUE(establishSession(transport(), node->id(), second, secondAddress));
    ASSERT_EQ(node->stateOf(second.id()), Peer::State::Connected);
    sent();

    // The first orchestrator relays the second's Relayed, which holds the first's own KeepAlive.
    const Bytes inner = orchestrator.nextFrame(MsgType::KeepAlive, keepAlivePayload(82));
    transport().deliver(kOrchestratorAddress, relayed(second.nextFrame(MsgType::Relayed, inner)));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(log.contains("Debug", "Dropping relayed datagram from a relay it came through"));

    // The first orchestrator relays the second's ConnectRequest that names the first.
    QD::Protocol::ConnectRequestMsg request{};
    request.requester = orchestrator.id();
    request.ephemeral_key = QD::Crypto::Secp256R1::generateKeyPair().public_key;
    request.address.set(kOrchestratorAddress);
    transport().deliver(kOrchestratorAddress, relayed(second.nextFrame(MsgType::ConnectRequest, bytesOf(request))));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(node->stateOf(orchestrator.id()), Peer::State::Connected);

    // Nothing of the dropped KeepAlive was taken: it is answered when it comes on its own, and
    // both orchestrators' receive paths answer.
    transport().deliver(kOrchestratorAddress, inner);
    auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(keepAliveValue(orchestrator.open(answers[0].bytes).payload), 82u);
    transport().deliver(secondAddress, second.nextFrame(MsgType::KeepAlive, keepAlivePayload(83)));
    answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(keepAliveValue(second.open(answers[0].bytes).payload), 83u);
}

TEST_F(ClientSessions, RelayedMessagesComeOnlyFromOrchestratorsAndNeverInTheirOwnName) {
    connectPeer();
    // The orchestrator's own datagram inside its Relayed: dropped, and the receive path is free.
    const Bytes ownInner = orchestrator.frame(5000, MsgType::KeepAlive, keepAlivePayload(1));
    transport().deliver(kOrchestratorAddress, relayed(ownInner));
    EXPECT_TRUE(sent().empty());
    transport().deliver(kOrchestratorAddress, orchestrator.nextFrame(MsgType::KeepAlive, keepAlivePayload(81)));
    EXPECT_EQ(sent().size(), 1u);

    // A Relayed from a peer that is no orchestrator: ignored.
    WireNode third(nodeId(0x33));
    node->node().orchestrationClient().publishNodeMeta({{peer.id(), peer.meta(false)}, {third.id(), third.meta(false)}});
    transport().deliver(kPeerAddress, peer.nextFrame(MsgType::Relayed, third.hello()));
    EXPECT_FALSE(node->peer(third.id()));

    // A KeepAlive that came relayed is answered through the relay, a direct one directly, also
    // while the path is not known to be direct.
    node->peer(peer.id())->setState(Peer::State::Relaying);
    sent();
    transport().deliver(kOrchestratorAddress, relayed(peer.nextFrame(MsgType::KeepAlive, keepAlivePayload(90))));
    auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(keepAliveValue(peer.open(relayedInner(answers[0], peer.id())).payload), 90u);
    transport().deliver(kPeerAddress, peer.nextFrame(MsgType::KeepAlive, keepAlivePayload(91)));
    answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].destination, kPeerAddress);
    EXPECT_EQ(keepAliveValue(peer.open(answers[0].bytes).payload), 91u);
}

TEST_F(ClientSessions, ClientIgnoresRelayToAndOrchestratorOnlyMessages) {
    connectPeer();
    Bytes relayTo(8, 0);
    std::memcpy(relayTo.data(), orchestrator.id().data(), 8);
    const Bytes inner = peer.frame(4000, MsgType::KeepAlive, keepAlivePayload(1));
    relayTo.insert(relayTo.end(), inner.begin(), inner.end());
    transport().deliver(kPeerAddress, peer.nextFrame(MsgType::RelayTo, relayTo));
    QD::Protocol::PeerTransportAddressRequestMsg request{};
    request.node = orchestrator.id();
    transport().deliver(kPeerAddress, peer.nextFrame(MsgType::PeerTransportAddressRequest, bytesOf(request)));
    EXPECT_TRUE(log.contains("Warning", "Received unexpected PeerTransportAddressRequest message from " +
                                            peer.id().toString()));
    QD::Protocol::ConnectMsg connect{};
    connect.target = orchestrator.id();
    transport().deliver(kPeerAddress, peer.nextFrame(MsgType::Connect, bytesOf(connect)));
    EXPECT_TRUE(log.contains("Warning", "Received unexpected connect message from " + peer.id().toString()));
    EXPECT_TRUE(sent().empty());
}

TEST_F(ClientSessions, PeerTransportAddressIsTakenOnlyWhileNotConnected) {
    connectPeer();
    const auto ref = node->peer(peer.id());
    QD::Protocol::PeerTransportAddressMsg message{};
    message.node = peer.id();
    message.address.set(kOtherAddress);
    transport().deliver(kOrchestratorAddress, orchestrator.nextFrame(MsgType::PeerTransportAddress, bytesOf(message)));
    EXPECT_EQ(ref->transportAddress(), kPeerAddress);
    EXPECT_TRUE(sent().empty());

    ref->setState(Peer::State::Relaying);
    sent();
    transport().deliver(kOrchestratorAddress, orchestrator.nextFrame(MsgType::PeerTransportAddress, bytesOf(message)));
    EXPECT_EQ(ref->transportAddress(), kOtherAddress);
    auto probes = sent();
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].destination, kOtherAddress);
    EXPECT_EQ(keepAliveValue(peer.open(probes[0].bytes).payload), 0u);

    message.address.ip_version = 7;
    transport().deliver(kOrchestratorAddress, orchestrator.nextFrame(MsgType::PeerTransportAddress, bytesOf(message)));
    EXPECT_TRUE(log.contains("Warning", "handlePeerTransportAddressMessage: Unknown IP version (7) for peer " +
                                            peer.id().toString()));
}

TEST_F(ClientSessions, OrchestratorCertificatesComeWithLowKeepAliveValues) {
    QD::OrchestrationClient& client = node->node().orchestrationClient();
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    Bytes payload = keepAlivePayload(1);
    payload.insert(payload.end(), pem.begin(), pem.end());
    transport().deliver(kOrchestratorAddress, orchestrator.nextFrame(MsgType::KeepAlive, payload));
    EXPECT_EQ(client.nodeCertificate(orchestrator.id()), pem);
    // Value 65 never carries one; what follows is not taken.
    payload = keepAlivePayload(65);
    payload.push_back('x');
    transport().deliver(kOrchestratorAddress, orchestrator.nextFrame(MsgType::KeepAliveReply, payload));
    EXPECT_EQ(client.nodeCertificate(orchestrator.id()), pem);
    // Value 64 with nothing after it carries no certificate: the stored one stays.
    transport().deliver(kOrchestratorAddress, orchestrator.nextFrame(MsgType::KeepAliveReply, keepAlivePayload(64)));
    EXPECT_EQ(client.nodeCertificate(orchestrator.id()), pem);
    // Not from an orchestrator: nothing.
    connectPeer();
    payload = keepAlivePayload(3);
    payload.insert(payload.end(), pem.begin(), pem.end());
    transport().deliver(kPeerAddress, peer.nextFrame(MsgType::KeepAliveReply, payload));
    EXPECT_FALSE(client.nodeCertificate(peer.id()));
}

// ---- Data --------------------------------------------------------------------------------------

TEST_F(ClientSessions, DataIsDecryptedIntoTheTunnelWhenThePolicyAllowsIt) {
    connectPeer();
    const Bytes packet = udpPacket(kPeerEndpoint, kOwnEndpoint, 100);
    transport().deliver(kPeerAddress, peer.nextFrame(MsgType::Data, packet));
    EXPECT_TRUE(node->tun().written().empty());  // no policy yet

    allowTo(node->node().connTracker(), {kOwnEndpoint});
    transport().deliver(kPeerAddress, peer.nextFrame(MsgType::Data, packet));
    transport().deliver(kOrchestratorAddress, relayed(peer.nextFrame(MsgType::Data, udpPacket(kPeerEndpoint, kOwnEndpoint, 3))));
    const auto written = node->tun().written();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], packet);
    EXPECT_EQ(written[1], udpPacket(kPeerEndpoint, kOwnEndpoint, 3));
    EXPECT_TRUE(sent().empty());  // data is not answered
}

TEST_F(ClientSessions, DataFromAForeignSourceOrToAForeignDestinationIsRefused) {
    connectPeer();
    allowTo(node->node().connTracker(), {kOwnEndpoint, IPv4Address("10.1.0.99")});
    const std::uint64_t counter = peer.next_counter;
    transport().deliver(kPeerAddress, peer.nextFrame(MsgType::Data, udpPacket(IPv4Address("10.1.0.7"), kOwnEndpoint, 10)));
    EXPECT_TRUE(log.contains("Warning", "Invalid source IP (10.1.0.7) from node " + peer.id().toString()));
    // The counter was not used up: a genuine frame with it is accepted.
    const Bytes packet = udpPacket(kPeerEndpoint, kOwnEndpoint, 10);
    transport().deliver(kPeerAddress, peer.frame(counter, MsgType::Data, packet));
    ASSERT_EQ(node->tun().written().size(), 1u);

    transport().deliver(kPeerAddress, peer.nextFrame(MsgType::Data, udpPacket(kPeerEndpoint, IPv4Address("10.1.0.99"), 10)));
    EXPECT_TRUE(log.contains("Warning", "TunEndpointInterface: Invalid destination"));
    Bytes shortPacket = udpPacket(kPeerEndpoint, kOwnEndpoint, 0);
    shortPacket.resize(QD::IPv4Header::kSize + 5);
    Bytes frame = peer.nextFrame(MsgType::Data, shortPacket);
    frame.resize(frame.size() - 12);  // 20 header bytes, then fewer than 16
    transport().deliver(kPeerAddress, frame);
    EXPECT_TRUE(log.contains("Warning", "Ciphertext too small to fit GCM tag"));
    EXPECT_EQ(node->tun().written().size(), 1u);
}

// ---- Relaying through the orchestrator ---------------------------------------------------------

TEST_F(ClientSessions, WithoutADirectPathMessagesAreRelayedAndCounted) {
    connectPeer();
    const auto ref = node->peer(peer.id());
    ref->setState(Peer::State::Relaying);
    sent();
    Bytes packet = udpPacket(kOwnEndpoint, kPeerEndpoint, 50);
    node->node().send(peer.id(), MsgType::Data, QD::PacketBuffer(packet.data(), packet.size(), [](std::uint8_t*) {}));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    const Bytes inner = relayedInner(out[0], peer.id());
    EXPECT_EQ(WireNode::header(inner).sender, node->id());
    EXPECT_EQ(peer.open(inner).payload, packet);
    // The relayed datagram with its 8-byte prefix is what the statistics count.
    EXPECT_EQ(node->node().threadStats().bytes_sent.load(), inner.size() + 8);

    // Without an orchestration node the message is dropped quietly.
    node->node().peers().at(orchestrator.id())->setState(Peer::State::SendingHello);
    log.clear();
    node->node().send(peer.id(), MsgType::Data, QD::PacketBuffer(packet.data(), packet.size(), [](std::uint8_t*) {}));
    out = sent();
    EXPECT_EQ(out.size(), 0u);
    EXPECT_FALSE(log.contains("Warning", ""));
}

}  // namespace
