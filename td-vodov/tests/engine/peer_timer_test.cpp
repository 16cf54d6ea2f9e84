// The peer's one-second timer on a fake clock: keep-alives, the silence limits of both roles,
// direct probing and the questions for a peer's address that follow it.

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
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

const TransportAddress kOrchestratorAddress(IPv4Address("192.0.2.9"), 4000);
const TransportAddress kPeerAddress(IPv4Address("198.51.100.7"), 40000);

// What one node sent in one second, as (second, kind) with kind "Hello", "KeepAlive 65" and so on.
struct Event {
    int second;
    std::string kind;
    bool operator==(const Event&) const = default;
};

void PrintTo(const Event& event, std::ostream* out) { *out << event.second << ": " << event.kind; }

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override { advance(loop, clock, 0s); }

    // A node of `role` with a Connected session to `orchestrator` (from discovery) and, when
    // `withPeer`, one to the node `peer` (from the directory).
    void build(Node::Role role, bool withPeer) {
        node = std::make_unique<TestNode>(loop, role, nodeId(0x10), 0, TestNode::Transport::Fake);
        node->node().setOrchestrators({orchestrator.meta(true, kOrchestratorAddress)});
        ASSERT_TRUE(establishSession(transport(), node->id(), orchestrator, kOrchestratorAddress));
        if (withPeer) {
            node->node().orchestrationClient().publishNodeMeta({{peer.id(), peer.meta(false)}});
            ASSERT_TRUE(establishSession(transport(), node->id(), peer, kPeerAddress));
        }
        transport().take();
    }

    FakeTransport& transport() { return *node->fakeTransport(); }

    // Moves the clock on one second at a time until `second` seconds after the sessions began,
    // calling `each` before every step, and returns what the node sent to `to` meanwhile.
    std::vector<Event> runTo(int second, const TransportAddress& to, const WireNode& wire,
                             const std::function<void(int)>& each = nullptr) {
        std::vector<Event> events;
        for (; elapsed < second;) {
            if (each) {
                each(elapsed + 1);
            }
            advance(loop, clock, 1s);
            ++elapsed;
            for (const auto& datagram : transport().take()) {
                if (!(datagram.destination == to)) {
                    continue;
                }
                events.push_back({elapsed, describe(wire, datagram.bytes)});
            }
        }
        return events;
    }

    static std::string describe(const WireNode& wire, const Bytes& datagram) {
        const std::uint64_t word = WireNode::header(datagram).word.get();
        if (word == 0) {
            return "Hello";
        }
        if (word < 16) {
            return "handshake " + std::to_string(word);
        }
        const WireNode::Opened frame = wire.open(datagram);
        switch (frame.type) {
        case MsgType::KeepAlive:
            return "KeepAlive " + std::to_string(keepAliveValue(frame.payload));
        case MsgType::RelayTo:
            return "RelayTo";
        case MsgType::PeerTransportAddressRequest:
            return "AddressRequest";
        case MsgType::Connect:
            return "Connect";
        default:
            return "type " + std::to_string(static_cast<int>(frame.type));
        }
    }

    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    LogCapture log;
    WireNode orchestrator{nodeId(0x90)};
    WireNode peer{nodeId(0x20)};
    std::unique_ptr<TestNode> node;
    int elapsed = 0;
};

// A client's orchestrator session that hears nothing: a keep-alive every second from
// `firstKeepAlive` on, then a new Hello every second from `restart` on.
std::vector<Event> keepAlivesThenHellos(int firstKeepAlive, int restart, int until) {
    std::vector<Event> expected;
    for (int second = firstKeepAlive; second < restart; ++second) {
        expected.push_back({second, "KeepAlive " + std::to_string(65 + second - firstKeepAlive)});
    }
    for (int second = restart; second <= until; ++second) {
        expected.push_back({second, "Hello"});
    }
    return expected;
}

TEST_F(TimerTest, ClientKeepsItsOrchestratorAliveAndRestartsAfterThreeMinutes) {
    build(Node::Role::Client, false);
    EXPECT_EQ(runTo(181, kOrchestratorAddress, orchestrator), keepAlivesThenHellos(40, 180, 181));
    EXPECT_EQ(node->stateOf(orchestrator.id()), Peer::State::SendingHello);
    EXPECT_FALSE(node->node().currentOrchestrationNode());
}

// A test network shortens every limit by one factor: the same sequence, sooner.
TEST_F(TimerTest, ShortenedLimitsKeepTheSequenceOfTheProtocolsOnes) {
    build(Node::Role::Client, false);
    node->node().setPeerTimerLimits(Peer::TimerLimits().shortenedBy(6));
    EXPECT_EQ(runTo(31, kOrchestratorAddress, orchestrator), keepAlivesThenHellos(6, 30, 31));
    EXPECT_EQ(node->stateOf(orchestrator.id()), Peer::State::SendingHello);
    EXPECT_THROW(Peer::TimerLimits().shortenedBy(0), std::invalid_argument);
}

TEST_F(TimerTest, ClientDropsASilentPeerWithoutRecentDataAfterMoreThan240Seconds) {
    build(Node::Role::Client, true);
    // The peer keeps talking (keep-alives, no data) every 30 s until 300 s, then falls silent.
    // (A delivery before the step to second s happens at second s - 1.)
    const auto talk = [&](int second) {
        if (second % 30 == 1 && second <= 301) {
            transport().deliver(kPeerAddress, peer.nextFrame(MsgType::KeepAliveReply, keepAlivePayload(1)));
        }
    };
    std::vector<Event> events = runTo(300, kPeerAddress, peer, talk);
    EXPECT_TRUE(events.empty());  // never 40 s of silence
    // No data for 300 s: no keep-alives to it, and no new negotiation at 180 s of silence.
    events = runTo(540, kPeerAddress, peer, talk);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(node->stateOf(peer.id()), Peer::State::Connected);
    runTo(541, kPeerAddress, peer);
    EXPECT_FALSE(node->peer(peer.id()));
    EXPECT_TRUE(log.contains("Debug", "Removing peer: " + peer.id().toString()));
}

TEST_F(TimerTest, ClientRenegotiatesWithASilentPeerThatCarriedDataLately) {
    build(Node::Role::Client, true);
    Bytes packet = udpPacket(IPv4Address("10.1.0.1"), IPv4Address("10.1.0.9"), 20);
    const auto sendData = [&](int second) {
        if (second == 100) {
            node->node().send(peer.id(), MsgType::Data,
                              QD::PacketBuffer(packet.data(), packet.size(), [](std::uint8_t*) {}));
        }
    };
    const std::vector<Event> events = runTo(179, kPeerAddress, peer, sendData);
    // Keep-alives from 40 s of silence on, as data went to it within 300 s.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), (Event{40, "KeepAlive 65"}));
    EXPECT_EQ(node->stateOf(peer.id()), Peer::State::Connected);
    runTo(180, kPeerAddress, peer);
    EXPECT_EQ(node->stateOf(peer.id()), Peer::State::SendingConnect);
}

TEST_F(TimerTest, PeerWithoutADirectPathIsProbedForThirtySecondsThenItsAddressIsAsked) {
    build(Node::Role::Client, true);
    node->peer(peer.id())->setState(Peer::State::Relaying);
    transport().take();
    const std::vector<Event> probes = runTo(35, kPeerAddress, peer);
    std::vector<Event> expected;
    for (int second = 1; second < 30; ++second) {
        expected.push_back({second, "KeepAlive " + std::to_string(64 + second)});
    }
    EXPECT_EQ(probes, expected);

    // In KeyVerification no frame of the session has come yet: the peer names its key again
    // through the orchestration node, paced, and after 30 s asks for the address in the same slot.
    elapsed = 0;
    node->peer(peer.id())->setState(Peer::State::KeyVerification);
    transport().take();
    std::vector<Event> asked;
    for (int second = 1; second <= 33; ++second) {
        asked.push_back({second, "Connect"});
        if (second >= 30) {
            asked.push_back({second, "AddressRequest"});
        }
    }
    std::vector<Event> requests;
    for (const Event& event : runTo(33, kOrchestratorAddress, orchestrator)) {
        if (event.kind == "Connect" || event.kind == "AddressRequest") {
            requests.push_back(event);
        }
    }
    EXPECT_EQ(requests, asked);
}

// A peer without a key asks the orchestration node to mediate. A Connect that found no
// orchestrator session yet leaves as soon as the session is up, not a timer tick later.
TEST_F(TimerTest, AWaitingConnectLeavesAsSoonAsTheOrchestratorSessionIsUp) {
    node = std::make_unique<TestNode>(loop, Node::Role::Client, nodeId(0x10), 0, TestNode::Transport::Fake);
    node->node().setOrchestrators({orchestrator.meta(true, kOrchestratorAddress)});
    QD::NodeMeta keyless;
    keyless.id = peer.id();
    node->node().orchestrationClient().publishNodeMeta({{peer.id(), keyless}});
    ASSERT_TRUE(node->node().peer(peer.id(), true));
    EXPECT_EQ(node->stateOf(peer.id()), Peer::State::SendingConnect);
    advance(loop, clock, 0s);
    transport().take();

    ASSERT_TRUE(establishSession(transport(), node->id(), orchestrator, kOrchestratorAddress));
    advance(loop, clock, 0s);  // what is due now; no timer has come round again
    std::vector<std::string> kinds;
    for (const auto& datagram : transport().take()) {
        if (datagram.destination == kOrchestratorAddress) {
            kinds.push_back(describe(orchestrator, datagram.bytes));
        }
    }
    EXPECT_EQ(kinds, std::vector<std::string>{"Connect"});
    EXPECT_EQ(node->stateOf(peer.id()), Peer::State::SendingConnect);
}

TEST_F(TimerTest, OrchestratorRoleRemovesSilentClientsAtExactly240Seconds) {
    build(Node::Role::Orchestrator, true);
    runTo(239, kPeerAddress, peer);
    EXPECT_TRUE(node->peer(peer.id()));
    runTo(240, kPeerAddress, peer);
    EXPECT_FALSE(node->peer(peer.id()));
}

TEST_F(TimerTest, OrchestratorRoleKeepsOtherOrchestratorsAliveAndRestartsAfterThirtySeconds) {
    build(Node::Role::Orchestrator, false);
    const std::vector<Event> events = runTo(32, kOrchestratorAddress, orchestrator);
    std::vector<Event> expected;
    for (int second = 15; second < 30; ++second) {
        expected.push_back({second, "KeepAlive " + std::to_string(65 + second - 15)});
    }
    // Between orchestrators, Hellos are not paced down.
    expected.push_back({30, "Hello"});
    expected.push_back({31, "Hello"});
    expected.push_back({32, "Hello"});
    EXPECT_EQ(events, expected);
}

}  // namespace
