// Datagrams from the network into running nodes: a client with a session to its orchestrator and
// an orchestrator-role node with a session to a client. The first input byte picks the node and
// whether the rest is taken as it is (outer header included) or sealed as a genuine frame of the
// known remote node, whose inner type is the second byte, so that the handlers of every message
// type see arbitrary payloads behind a valid tag.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qd/log.h"
#include "testkit/testnode.h"
#include "testkit/wirenode.h"

namespace {

using namespace QD::Testkit;
using namespace std::chrono_literals;

struct Setup {
    Setup() {
        QD::Log::log_threshold.store(QD::Log::Error);
        advance(loop, clock, 0s);
        client = std::make_unique<TestNode>(loop, QD::Node::Role::Client, nodeId(0x10), 0, TestNode::Transport::Fake);
        client->node().setOrchestrators({orchestrator.meta(true, kOrchestratorAddress)});
        establishSession(*client->fakeTransport(), client->id(), orchestrator, kOrchestratorAddress);
        client->node().orchestrationClient().publishNodeMeta({{peer.id(), peer.meta(false)}});
        client->endpoint().addOwnAddress(QD::IPv4Address("10.1.0.1"));
        client->node().orchestrationClient().publishEndpointNodes({{QD::IPv4Address("10.1.0.9"), peer.id()}});

        server = std::make_unique<TestNode>(loop, QD::Node::Role::Orchestrator, nodeId(0x90), 0, TestNode::Transport::Fake);
        server->node().orchestrationClient().publishNodeMeta({{member.id(), member.meta(false)}});
        establishSession(*server->fakeTransport(), server->id(), member, kMemberAddress);
    }

    inline static const QD::TransportAddress kOrchestratorAddress{QD::IPv4Address("192.0.2.9"), 4000};
    inline static const QD::TransportAddress kMemberAddress{QD::IPv4Address("198.51.100.7"), 40000};

    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    WireNode orchestrator{nodeId(0x90)};
    WireNode peer{nodeId(0x20)};
    WireNode member{nodeId(0x30)};
    std::unique_ptr<TestNode> client;
    std::unique_ptr<TestNode> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    if (size < 2) {
        return 0;
    }
    const bool toServer = (data[0] & 1) != 0;
    const bool sealed = (data[0] & 2) != 0;
    TestNode& node = toServer ? *setup.server : *setup.client;
    WireNode& remote = toServer ? setup.member : setup.orchestrator;
    const QD::TransportAddress& from = toServer ? Setup::kMemberAddress : Setup::kOrchestratorAddress;
    Bytes datagram;
    if (sealed) {
        datagram = remote.nextFrame(static_cast<QD::Protocol::MsgType>(data[1]), Bytes(data + 2, data + size));
    } else {
        datagram.assign(data + 1, data + size);
    }
    node.fakeTransport()->deliver(from, datagram);
    node.fakeTransport()->take();
    return 0;
}
