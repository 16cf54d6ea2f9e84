// The node's statistics and reports: bytes of data sent per thread and the metrics hand-off every
// 30 s, the connection events the node keeps, the status report, and the 10-second check of the
// local address.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/logcapture.h"
#include "testkit/testnode.h"
#include "testkit/wirenode.h"
#include "tindrel/engine/tcpheader.h"

namespace {

using namespace std::chrono_literals;
using namespace QD::Testkit;
using QD::IPv4Address;
using QD::Node;
using QD::Peer;
using QD::TransportAddress;
using QD::Protocol::MsgType;
using nlohmann::json;

const TransportAddress kOrchestratorAddress(IPv4Address("192.0.2.9"), 4000);
const TransportAddress kPeerAddress(IPv4Address("198.51.100.7"), 40000);
const IPv4Address kOwnEndpoint("10.1.0.1");
const IPv4Address kPeerEndpoint("10.1.0.9");

// The node runs on a clock that the tests move by hand, and each frame it writes through its
// orchestration client ends up parsed in `frames`. Tests let time pass with seconds() and read
// what was reported with metrics().
class StatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        advance(loop, clock, 0s);
        node = std::make_unique<TestNode>(loop, Node::Role::Client, nodeId(0x10), 0, TestNode::Transport::Fake);
        node->node().orchestrationClient().setFrameWriter([this](const std::string& text) {
            std::lock_guard lock(mutex);
            frames.push_back(json::parse(text));
        });
    }

    void connectOrchestrator() {
        node->node().setOrchestrators({orchestrator.meta(true, kOrchestratorAddress)});
        ASSERT_TRUE(establishSession(*node->fakeTransport(), node->id(), orchestrator, kOrchestratorAddress));
        node->fakeTransport()->take();
    }

    // Returns the data of the metrics frames since the last call. Frames of other types are
    // dropped along with them, so each call covers just the time since the one before.
    std::vector<json> metrics() {
        std::lock_guard lock(mutex);
        std::vector<json> out;
        for (const json& frame : frames) {
            if (frame["type"] == "metrics") {
                out.push_back(frame["data"]);
            }
        }
        frames.clear();
        return out;
    }

    // Goes in steps of one second rather than one jump, so that a periodic check falls due at its
    // own second.
    void seconds(int count) {
        for (int i = 0; i < count; ++i) {
            advance(loop, clock, 1s);
        }
    }

    void sendData(std::size_t payloadSize) {
        Bytes payload(payloadSize, 0x11);
        // The buffer's empty release function leaves the freeing to the local vector, which owns
        // the bytes.
        node->node().send(orchestrator.id(), MsgType::Data,
                          QD::PacketBuffer(payload.data(), payload.size(), [](std::uint8_t*) {}));
    }

    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    LogCapture log;
    WireNode orchestrator{nodeId(0x90)};
    std::unique_ptr<TestNode> node;
    std::mutex mutex;
    std::vector<json> frames;
};

TEST_F(StatsTest, SentBytesOfEveryThreadAreSummedEveryThirtySeconds) {
    connectOrchestrator();
    seconds(30);
    // A period without traffic and without connection events is not reported.
    EXPECT_TRUE(metrics().empty());

    // Two datagrams from the tunnel's packet thread, one from this thread (not a packet thread).
    std::thread tunnel([&] {
        // Makes this thread count as packet thread 1. It has to be set before the first send,
        // because the id decides which counter the bytes are added to.
        QD::IOThreadSet::thread_id_ = 1;
        // A datagram counts 34 bytes more than its payload: payloads of 966, 466 and 166 bytes
        // count as 1000, 500 and 200.
        sendData(1000 - 34);
        sendData(500 - 34);
    });
    tunnel.join();
    sendData(200 - 34);
    // This thread's counter holds its own 200 bytes alone; the tunnel thread's 1500 join them only
    // in the report.
    EXPECT_EQ(node->node().threadStats().bytes_sent.load(), 200u);
    // The first period ended before the traffic, so the next report is due 30 s later: nothing
    // after 29 s, then 1000 + 500 + 200 = 1700.
    seconds(29);
    EXPECT_TRUE(metrics().empty());
    seconds(1);
    EXPECT_EQ(metrics(), (std::vector<json>{json{{"sent", 1700}}}));
    // Bytes already reported are not reported again: the next quiet period gives no frame.
    seconds(30);
    EXPECT_TRUE(metrics().empty());
}

// A TCP packet with the given flags.
Bytes tcpPacket(const IPv4Address& source, std::uint16_t sourcePort, const IPv4Address& destination,
                std::uint16_t destinationPort, std::uint8_t flags) {
    // udpPacket() puts an 8-byte UDP header before its payload, so asking for kSize - 8 leaves
    // exactly the room of a TCP header: for 20 bytes, 8 + 12.
    Bytes packet = udpPacket(source, destination, QD::TCPHeader::kSize - 8);
    QD::IPv4Header header;
    std::memcpy(&header, packet.data(), sizeof(header));
    header.protocol = 6;
    std::memcpy(packet.data(), &header, sizeof(header));
    QD::TCPHeader tcp{};
    tcp.sourcePort = sourcePort;
    tcp.destinationPort = destinationPort;
    tcp.setHeaderLength(QD::TCPHeader::kSize);
    tcp.flags = flags;
    std::memcpy(packet.data() + QD::IPv4Header::kSize, &tcp, sizeof(tcp));
    return packet;
}

TEST_F(StatsTest, ConnectionEventsAreKeptOnlyForConnectionsThisNodeServes) {
    node->node().orchestrationClient().publishEndpointNodes(
        {{kOwnEndpoint, node->id()}, {IPv4Address("10.1.0.7"), nodeId(0x77)}});
    QD::ConnTracker& tracker = node->node().connTracker();
    QD::ConnTracker::Policy policy;
    policy.log = true;
    for (const char* address : {"10.1.0.1", "10.1.0.7", "10.1.0.8", "10.1.0.9"}) {
        policy.destinations.set(QD::IPv4Prefix::toHostOrder(IPv4Address(address)));
    }
    std::vector<QD::ConnTracker::Policy> policies;
    policies.push_back(std::move(policy));
    tracker.setPolicies(std::move(policies));

    // A connection to this node, one to another node's address and one to an unknown address,
    // each opened and answered, which is an event of the tracker's.
    for (const char* server : {"10.1.0.1", "10.1.0.7", "10.1.0.8"}) {
        // The order matters: the SYN opens the connection, and the SYN+ACK with both ends swapped
        // answers it. Client address and ports stay the same, so the three connections differ by
        // server address alone.
        for (const Bytes& bytes : {tcpPacket(kPeerEndpoint, 5000, IPv4Address(server), 80, QD::TCPHeader::kSYN),
                                   tcpPacket(IPv4Address(server), 80, kPeerEndpoint, 5000,
                                             QD::TCPHeader::kSYN | QD::TCPHeader::kACK)}) {
            Bytes copy = bytes;
            QD::PacketBuffer packet(copy.data(), copy.size(), [](std::uint8_t*) {});
            // The tracker gets the IP header as an argument of its own, so the buffer's position
            // is moved on to the TCP header.
            packet.setPosition(QD::IPv4Header::kSize);
            const auto& header = *reinterpret_cast<const QD::IPv4Header*>(copy.data());
            ASSERT_GE(tracker.isForwardAllowed(header, packet), QD::ConnTracker::Allowed);
        }
    }
    seconds(30);
    const std::vector<json> reports = metrics();
    ASSERT_EQ(reports.size(), 1u);
    const json& connections = reports[0]["connections"];
    EXPECT_FALSE(reports[0].contains("sent"));
    EXPECT_EQ(connections["events"], json::array({"connection_established"}));
    EXPECT_EQ(connections["client_addresses"], json::array({"10.1.0.9"}));
    EXPECT_EQ(connections["client_ports"], json::array({5000}));
    EXPECT_EQ(connections["server_addresses"], json::array({"10.1.0.1"}));
    EXPECT_EQ(connections["server_ports"], json::array({80}));
    EXPECT_EQ(connections["ip_protocols"], json::array({6}));
    EXPECT_EQ(connections["timestamps"].size(), 1u);
    EXPECT_EQ(connections["received"].size(), 1u);
    EXPECT_EQ(connections["sent"].size(), 1u);
}

TEST_F(StatsTest, StatusWithoutPeers) {
    const json status = node->node().peerStatus();
    EXPECT_EQ(status["network_id"], testNetworkId().toString());
    EXPECT_EQ(status["node_id"], node->id().toString());
    // For the node itself this is its signing key, while the entry of an orchestrator in the next
    // test shows the registered key.
    EXPECT_EQ(status["public_key"], node->identity().signingKey().public_key.toString());
    EXPECT_EQ(status["peers"], json::array());
    EXPECT_EQ(status["orchestrator_peers"], json::array());
    EXPECT_TRUE(status["orchestrator_id"].is_null());
}

TEST_F(StatsTest, StatusListsPeersAndOrchestrators) {
    connectOrchestrator();
    // A peer that the directory no longer lists, without a transport address.
    WireNode other(nodeId(0x20));
    QD::NodeMeta meta = other.meta(false);
    meta.public_key = {};
    node->node().orchestrationClient().publishNodeMeta({{other.id(), meta}});
    // Asking for the peer while the directory still lists it makes the node hold one; the empty
    // directory published next does not remove it from the status.
    ASSERT_TRUE(node->node().peer(other.id(), false));
    node->node().orchestrationClient().publishNodeMeta({});
    // The orchestrator stays silent for these 12 s, which gives the idle_time of 12 expected
    // below.
    seconds(12);

    const json status = node->node().peerStatus();
    EXPECT_EQ(status["orchestrator_id"], orchestrator.id().toString());
    const json& peers = status["peers"];
    ASSERT_EQ(peers.size(), 2u);
    const json expectedOrchestrator = {{"id", orchestrator.id().toString()},
                                       {"name", orchestrator.id().toString()},
                                       {"transport_address", "192.0.2.9:4000"},
                                       {"state", "Connected"}};
    const json expectedOther = {{"id", other.id().toString()},
                                {"name", other.id().toString()},
                                {"transport_address", "<Null>"},
                                {"state", "SendingConnect"}};
    // The order of the list is not fixed. The two expected entries differ and the list has two, so
    // finding both means that it holds nothing else.
    EXPECT_TRUE(peers[0] == expectedOrchestrator || peers[1] == expectedOrchestrator) << peers.dump();
    EXPECT_TRUE(peers[0] == expectedOther || peers[1] == expectedOther) << peers.dump();
    json withKey = expectedOrchestrator;
    withKey["public_key"] = orchestrator.registeredKey().toString();
    withKey["idle_time"] = 12;
    EXPECT_EQ(status["orchestrator_peers"], json::array({withKey}));
}

// The address the node starts with is no change: only a later, different one renegotiates the
// paths. An answer of 0.0.0.0 (the transport could not tell) is no address either.
TEST_F(StatsTest, LocalAddressChangeRenegotiatesPaths) {
    connectOrchestrator();
    WireNode peer(nodeId(0x20));
    node->node().orchestrationClient().publishNodeMeta({{peer.id(), peer.meta(false)}});
    ASSERT_TRUE(establishSession(*node->fakeTransport(), node->id(), peer, kPeerAddress));
    WireNode unreached(nodeId(0x91));
    const TransportAddress unreachedAddress(IPv4Address("192.0.2.10"), 4000);
    node->node().setOrchestrators({orchestrator.meta(true, kOrchestratorAddress), unreached.meta(true, unreachedAddress)});
    // Long unanswered: its Hellos have slowed down to one a minute.
    for (int i = 0; i < 80; ++i) {
        // Without the slowdown, the Hello at the end of the test could be one that was due anyway
        // and would prove nothing.
        node->peer(unreached.id())->increaseHandshakeTimer();
    }
    // Whether the orchestrator was told of a new address (a keep-alive of value 0).
    const auto toldOrchestrator = [&] {
        bool told = false;
        // take() empties the transport, so each call looks only at what was sent since the last
        // one, and datagrams to others are thrown away.
        for (const auto& datagram : node->fakeTransport()->take()) {
            if (datagram.destination == kOrchestratorAddress) {
                const WireNode::Opened frame = orchestrator.open(datagram.bytes);
                told = told || (frame.type == MsgType::KeepAlive && keepAliveValue(frame.payload) == 0);
            }
        }
        return told;
    };
    seconds(10);  // the check finds no address yet (the transport says 0.0.0.0)
    node->fakeTransport()->take();
    EXPECT_FALSE(log.contains("Info", "Local IPv4 address changed"));

    // The first address the check finds is the one the node started with.
    node->fakeTransport()->setLocalAddress(IPv4Address("192.168.1.5"));
    seconds(10);
    // The log line comes for the first address too; what must not follow it is a renegotiation.
    EXPECT_EQ(log.count("Info", "Local IPv4 address changed: 192.168.1.5"), 1u);
    EXPECT_EQ(node->stateOf(peer.id()), Peer::State::Connected);
    EXPECT_FALSE(toldOrchestrator());
    // Neither is a failed query, nor the same address again.
    for (const char* address : {"0.0.0.0", "192.168.1.5"}) {
        node->fakeTransport()->setLocalAddress(IPv4Address(address));
        seconds(10);
        EXPECT_EQ(node->stateOf(peer.id()), Peer::State::Connected) << address;
        EXPECT_FALSE(toldOrchestrator()) << address;
    }
    EXPECT_EQ(log.count("Info", "Local IPv4 address changed"), 1u);

    node->fakeTransport()->setLocalAddress(IPv4Address("192.168.1.6"));
    // The 40 s so far were whole rounds of the 10-second check, so nothing happens for 9 s and the
    // tenth finds 192.168.1.6.
    seconds(9);
    EXPECT_FALSE(toldOrchestrator());
    EXPECT_EQ(node->stateOf(peer.id()), Peer::State::Connected);
    seconds(1);
    EXPECT_EQ(log.count("Info", "Local IPv4 address changed: 192.168.1.6"), 1u);
    // The client peer has to find a path again, while the orchestrator's session stays up and only
    // gets a keep-alive.
    EXPECT_EQ(node->stateOf(peer.id()), Peer::State::SendingConnect);
    EXPECT_EQ(node->stateOf(orchestrator.id()), Peer::State::Connected);
    std::vector<std::string> seen;
    for (const auto& datagram : node->fakeTransport()->take()) {
        if (datagram.destination == kOrchestratorAddress) {
            const WireNode::Opened frame = orchestrator.open(datagram.bytes);
            // An entry holds the frame's type, then its value. Types other than KeepAlive get 0 as
            // a filler, so the type is needed to recognize a keep-alive of value 0 as
            // "orchestrator 1 0".
            seen.push_back("orchestrator " + std::to_string(static_cast<int>(frame.type)) + " " +
                           std::to_string(frame.type == MsgType::KeepAlive ? keepAliveValue(frame.payload) : 0));
        } else if (datagram.destination == unreachedAddress) {
            seen.push_back("unreached " + std::to_string(WireNode::header(datagram.bytes).word.get()));
        }
    }
    // The orchestrator hears from the new address; the unreached one is tried again at once.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "orchestrator 1 0"), seen.end());
    // The address change ends the slow pace, so a Hello comes within this second instead of within
    // a minute. Its header can be read without keys, and a word of 0 marks it as a Hello.
    seconds(1);
    bool hello = false;
    for (const auto& datagram : node->fakeTransport()->take()) {
        hello = hello || (datagram.destination == unreachedAddress && WireNode::header(datagram.bytes).word.get() == 0);
    }
    EXPECT_TRUE(hello);
}

}  // namespace
