// The orchestration client's tick, connection attempts through the control tunnel, failures and
// retries, on a fake clock: the orchestrator is a scripted remote node whose control-tunnel
// messages the test opens.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/orchestrationharness.h"
#include "qd/ipv6address.h"
#include "testcerts.h"
#include "testkit/wirenode.h"
#include "tindrel/engine/protocol.h"

namespace {

using namespace std::chrono_literals;
using namespace QD::Testkit;
using QD::Peer;
using Harness = OrchestrationHarness;

const QD::TransportAddress kOrchestratorAddress(QD::IPv4Address("192.0.2.7"), 41000);
// A client node whose orchestrator, a scripted remote node, is Connected.
class Connection : public ::testing::Test {
protected:
    void SetUp() override {
        advance(h.loop, h.clock, 0s);
        h.node().setOrchestrators({wire.meta(true, kOrchestratorAddress)});
        ASSERT_TRUE(establishSession(h.transport(), h.identity().id(), wire, kOrchestratorAddress));
        ASSERT_EQ(h.node().peers().at(wire.id())->state(), Peer::State::Connected);
        h.transport().take();
        h.log.clear();
    }

    void tick() { advance(h.loop, h.clock, 1000ms); }

    // The messages the node sent to the orchestrator since the last call, opened.
    std::vector<WireNode::Opened> sentToOrchestrator() {
        std::vector<WireNode::Opened> out;
        for (const auto& datagram : h.transport().take()) {
            if (WireNode::header(datagram.bytes).sender != h.identity().id()) {
                continue;
            }
            try {
                out.push_back(wire.open(datagram.bytes));
            } catch (const std::exception&) {
            }
        }
        return out;
    }

    // The control address of `id` in the test network.
    static QD::IPv6Address controlAddress(const QD::Protocol::NodeId& id) {
        return QD::Protocol::controlAddress(testNetworkId(), id);
    }

    Harness h{QD::Node::Role::Client, /*frameWriter=*/false};
    WireNode wire{nodeId(0x0f00)};
};

TEST(ConnectionIdle, NoOrchestratorNoAttempt) {
    Harness h(QD::Node::Role::Client, false);
    for (int i = 0; i < 5; ++i) {
        advance(h.loop, h.clock, 1000ms);
    }
    EXPECT_EQ(h.client().orchestrationNodeId(), QD::Protocol::NodeId{});
    EXPECT_FALSE(h.client().hasWebSocket());
    EXPECT_TRUE(h.endpoint().dns_calls.empty());
    EXPECT_TRUE(h.log.messages("Warning").empty());
}

TEST_F(Connection, WaitsForTheCertificateThenConnectsThroughTheControlTunnel) {
    tick();
    EXPECT_EQ(h.client().orchestrationNodeId(), wire.id());
    EXPECT_EQ(h.log.count("Debug", "Orchestration node: " + wire.id().toString()), 1u);
    EXPECT_EQ(h.log.count("Warning", "Failed to load orchestration node certificate"), 1u);
    tick();
    tick();
    // Each tick tries again while no WebSocket is held.
    EXPECT_EQ(h.log.count("Warning", "Failed to load orchestration node certificate"), 3u);
    // A text without a certificate in it does not help.
    h.client().setNodeCertificate(wire.id(), "garbage");
    tick();
    EXPECT_EQ(h.log.count("Warning", "Failed to load orchestration node certificate"), 4u);
    EXPECT_TRUE(sentToOrchestrator().empty());

    // With the certificate the attempt starts: a TCP SYN from this node's control address to the
    // orchestrator's, port 9000, leaves through the control tunnel.
    const QD::Test::CertificateAuthority authority("orchestrator");
    h.client().setNodeCertificate(wire.id(), authority.certificatePem());
    h.log.clear();
    tick();
    EXPECT_FALSE(h.log.contains("Warning", "Failed to load orchestration node certificate"));
    ASSERT_TRUE(h.transport().waitForSent(1));
    std::vector<WireNode::Opened> sent = sentToOrchestrator();
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent[0].type, QD::Protocol::MsgType::ControlTunnelMessage);
    const Bytes& packet = sent[0].payload;
    ASSERT_GE(packet.size(), 40u + 20u);
    EXPECT_EQ(packet[0] >> 4, 6);
    EXPECT_EQ(packet[6], 6);  // TCP
    EXPECT_EQ(QD::IPv6Address(packet.data() + 8), controlAddress(h.identity().id()));
    EXPECT_EQ(QD::IPv6Address(packet.data() + 24), controlAddress(wire.id()));
    EXPECT_EQ((packet[42] << 8) | packet[43], 9000);
    EXPECT_EQ(packet[53] & 0x02, 0x02);  // SYN
    // While the TCP connection is being set up there is no WebSocket: each tick starts afresh.
    EXPECT_FALSE(h.client().hasWebSocket());
}

TEST_F(Connection, FailureSendsACertificateRequestAndRetriesASecondLater) {
    tick();
    ASSERT_EQ(h.client().orchestrationNodeId(), wire.id());
    h.transport().take();
    h.client().connectCallback("Connection failed");
    EXPECT_EQ(h.log.count("Warning", "Failed to connect to orchestrator: Connection failed"), 1u);
    std::vector<WireNode::Opened> sent = sentToOrchestrator();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, QD::Protocol::MsgType::KeepAlive);
    EXPECT_EQ(keepAliveValue(sent[0].payload), 1u);

    // Without a WebSocket the next tick tries the same orchestrator at once, which cancels the
    // retry: the choice is not forgotten.
    advance(h.loop, h.clock, 999ms);
    EXPECT_EQ(h.client().orchestrationNodeId(), wire.id());
    h.log.clear();
    advance(h.loop, h.clock, 1ms);
    EXPECT_EQ(h.log.count("Warning", "Failed to load orchestration node certificate"), 1u);
    advance(h.loop, h.clock, 500ms);
    EXPECT_EQ(h.client().orchestrationNodeId(), wire.id());
    EXPECT_EQ(h.node().currentOrchestrationNode(), wire.id());
}

TEST_F(Connection, LosingTheLastOrchestratorWithdrawsDNSOnce) {
    tick();
    ASSERT_EQ(h.client().orchestrationNodeId(), wire.id());
    h.node().peers().at(wire.id())->setState(Peer::State::Disconnected);
    tick();
    EXPECT_EQ(h.client().orchestrationNodeId(), QD::Protocol::NodeId{});
    EXPECT_EQ(h.log.count("Debug", "No orchestration node available"), 1u);
    ASSERT_EQ(h.endpoint().dns_calls.size(), 1u);
    EXPECT_EQ(h.endpoint().dns_calls[0].server, QD::IPv4Address("0.0.0.0"));
    EXPECT_TRUE(h.endpoint().dns_calls[0].domains.empty());
    tick();
    tick();
    EXPECT_EQ(h.endpoint().dns_calls.size(), 1u);
    EXPECT_EQ(h.log.count("Debug", "No orchestration node available"), 1u);
}

}  // namespace
