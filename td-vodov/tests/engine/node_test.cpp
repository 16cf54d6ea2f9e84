// The node's datagram entry, its peer table and orchestrator list, the choice of orchestration
// node, sending by node id and the order of its destruction.

#include <atomic>
#include <barrier>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/logcapture.h"
#include "testkit/testnode.h"
#include "testkit/wirenode.h"

namespace {

using namespace std::chrono_literals;
using namespace QD::Testkit;
using QD::Node;
using QD::NodeMeta;
using QD::Peer;
using QD::TransportAddress;
using QD::Protocol::MsgType;

const TransportAddress kSource(QD::IPv4Address("192.0.2.1"), 5000);

// Each test builds its nodes as locals on the fixture's loop, so they are gone before the loop is.
// Datagrams are handed straight to a node's fake transport, and what the node sends is read back
// from it, so no sockets are involved except in the destructor test.
class NodeTest : public ::testing::Test {
protected:
    void SetUp() override { advance(loop, clock, 0s); }

    // Only nodes made here have the fake transport that deliver() and take() rely on. An extension
    // of 0 gives an identity without a signing extension.
    std::unique_ptr<TestNode> makeNode(Node::Role role, std::uint64_t id = 1, std::uint8_t extension = 0) {
        return std::make_unique<TestNode>(loop, role, nodeId(id), extension, TestNode::Transport::Fake);
    }

    // Each call generates a new key pair, so two results for the same id still differ in their
    // key. Orchestrators made with the default port share one address and are told apart by id
    // alone.
    static NodeMeta orchestratorMeta(std::uint64_t id, std::uint16_t port = 4000) {
        NodeMeta meta;
        meta.id = nodeId(id);
        meta.public_key = QD::Crypto::Secp256R1::generateKeyPair().public_key;
        meta.is_orchestrator = true;
        meta.transport_address = TransportAddress(QD::IPv4Address("192.0.2.10"), port);
        return meta;
    }

    // Must stay above the loop, which is constructed with it: members are built in declaration
    // order and destroyed in reverse.
    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    LogCapture log;
};

// ---- Datagram entry ----------------------------------------------------------------------------

TEST_F(NodeTest, ShortDatagramsAndUnknownSendersAreDroppedWithoutATrace) {
    // An orchestrator, because that is the role that answers echoes; its silence here comes from
    // the input, not from the role.
    auto node = makeNode(Node::Role::Orchestrator);
    WireNode stranger(nodeId(7));
    const Bytes hello = stranger.hello();
    // Construction logs the network and node ids, which would make the check for an empty log
    // fail.
    log.clear();
    // One byte short of the 16-byte header that precedes the echo answer in the next test.
    node->fakeTransport()->deliver(kSource, Bytes(hello.begin(), hello.begin() + 15));
    node->fakeTransport()->deliver(kSource, Bytes());
    node->fakeTransport()->deliver(kSource, hello);  // no metadata for its sender
    node->fakeTransport()->deliver(kSource, stranger.echo(8, 0x1234));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(node->peer(stranger.id()));
    EXPECT_EQ(node->fakeTransport()->sentCount(), 0u);
}

TEST_F(NodeTest, EchoIsAnsweredOnlyByOrchestratorsToKnownNodes) {
    auto orchestrator = makeNode(Node::Role::Orchestrator);
    auto client = makeNode(Node::Role::Client);
    WireNode known(nodeId(7));
    for (TestNode* node : {orchestrator.get(), client.get()}) {
        // Makes the sender known to both nodes. Without this the datagrams would be dropped as in
        // the test above, and the client's silence would say nothing about its role.
        node->node().orchestrationClient().publishNodeMeta({{known.id(), known.meta(false)}});
        node->fakeTransport()->deliver(kSource, known.echo(8, 0x1234));
        node->fakeTransport()->deliver(kSource, known.echo(0, 0x1234));  // an answer gets none
        Bytes truncated = known.echo(8, 0x1234);
        truncated.pop_back();
        node->fakeTransport()->deliver(kSource, truncated);
    }
    EXPECT_EQ(client->fakeTransport()->sentCount(), 0u);
    // Three datagrams went in, and exactly one answer shows that neither the echo answer nor the
    // truncated request got a reply.
    const auto sent = orchestrator->fakeTransport()->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, kSource);
    // The answer is 19 bytes: a 16-byte header with the orchestrator's own id in bytes 0 to 7, 4
    // in byte 8 and zeros after it, then type 0 for an echo answer and the request's 0x1234 in
    // little-endian order, 0x34 0x12.
    const Bytes expected = [&] {
        Bytes answer{0x00, 0x34, 0x12};
        Bytes out(16);
        std::memcpy(out.data(), orchestrator->id().data(), 8);
        out[8] = 4;
        out.insert(out.end(), answer.begin(), answer.end());
        return out;
    }();
    EXPECT_EQ(sent[0].bytes, expected);
    // Answering an echo needs only the sender's metadata and leaves no entry in the peer table.
    EXPECT_FALSE(orchestrator->peer(known.id()));
}

TEST_F(NodeTest, OrchestratorCreatesPeersOnlyForIncomingDatagrams) {
    auto node = makeNode(Node::Role::Orchestrator);
    WireNode known(nodeId(7));
    node->node().orchestrationClient().publishNodeMeta({{known.id(), known.meta(false)}});
    Bytes payload(30, 0xab);
    // The buffer's release function does nothing because the vector owns the bytes. Metadata is
    // published, so the missing peer afterwards is due to the direction: sending does not create
    // one on an orchestrator.
    node->node().send(known.id(), MsgType::Data, QD::PacketBuffer(payload.data(), payload.size(), [](std::uint8_t*) {}));
    EXPECT_FALSE(node->peer(known.id()));
    node->fakeTransport()->deliver(kSource, known.hello());
    EXPECT_TRUE(node->peer(known.id()));

    auto client = makeNode(Node::Role::Client);
    client->node().orchestrationClient().publishNodeMeta({{known.id(), known.meta(false)}});
    // With the same metadata a client gets a peer although no datagram has arrived from it.
    EXPECT_TRUE(client->node().peer(known.id(), false));
}

TEST_F(NodeTest, AppendSigningExtensionWritesTypeAndBytesOrNothing) {
    auto withExtension = makeNode(Node::Role::Client, 1, 3);
    std::uint8_t bytes[200];
    QD::PacketBuffer buffer(bytes);
    buffer.skip(10);
    withExtension->node().appendSigningExtension(buffer);
    // The type byte goes to offset 10 and the 144 extension bytes to 11 through 154, so the
    // position ends at 155.
    EXPECT_EQ(buffer.position(), 10u + 1 + 144);
    EXPECT_EQ(bytes[10], 3);
    EXPECT_EQ(0, std::memcmp(bytes + 11, withExtension->identity().extensionData(), 144));

    QD::PacketBuffer small(bytes);
    // The type and the extension need 145 bytes, so 144 is the largest length that must fail. The
    // position stays at 0, so the caller never sees half an extension.
    small.setLength(144);
    EXPECT_THROW(withExtension->node().appendSigningExtension(small), std::out_of_range);
    EXPECT_EQ(small.position(), 0u);

    auto without = makeNode(Node::Role::Client, 2, 0);
    QD::PacketBuffer untouched(bytes);
    // Without an extension not even a type byte is written.
    without->node().appendSigningExtension(untouched);
    EXPECT_EQ(untouched.position(), 0u);
}

// ---- Orchestrators -----------------------------------------------------------------------------

TEST_F(NodeTest, SetOrchestratorsSkipsItselfUpdatesAndRemovesObsoleteOnes) {
    auto node = makeNode(Node::Role::Client, 1);
    NodeMeta self = orchestratorMeta(1);
    NodeMeta first = orchestratorMeta(2);
    NodeMeta second = orchestratorMeta(3);
    // The control tunnel is started by the first orchestrator list, not by construction.
    EXPECT_FALSE(node->node().controlTunnel().started());
    node->node().setOrchestrators({self, first, second});
    EXPECT_TRUE(node->node().controlTunnel().started());
    EXPECT_FALSE(node->peer(self.id));
    // Compared as sets, so the test does not depend on the order in which the ids are returned.
    EXPECT_EQ(std::set<std::string>({first.id.toString(), second.id.toString()}), [&] {
        std::set<std::string> ids;
        for (const auto& id : node->node().orchestratorIds()) {
            ids.insert(id.toString());
        }
        return ids;
    }());
    const auto firstPeer = node->peer(first.id);
    EXPECT_EQ(firstPeer->state(), Peer::State::SendingHello);
    // Forced without a handshake. The peer was already in SendingHello, so without this step the
    // later check for a new handshake would pass even if none had begun.
    firstPeer->setState(Peer::State::Connected);

    // Listed again with a new address and key: the same peer, updated, in a new handshake.
    first.transport_address = TransportAddress(QD::IPv4Address("192.0.2.11"), 4001);
    first.public_key = QD::Crypto::Secp256R1::generateKeyPair().public_key;
    node->node().setOrchestrators({first, second});
    EXPECT_TRUE(node->peer(first.id) == firstPeer);
    EXPECT_EQ(firstPeer->transportAddress(), first.transport_address);
    EXPECT_EQ(firstPeer->publicKey(), first.public_key);
    EXPECT_EQ(firstPeer->state(), Peer::State::SendingHello);

    // Missing from the list, but still an orchestrator in the directory: kept.
    NodeMeta listed = second;
    // The address is cleared to show that the orchestrator flag in the directory is enough to keep
    // the peer.
    listed.transport_address = {};
    node->node().orchestrationClient().publishNodeMeta({{second.id, listed}});
    node->node().setOrchestrators({first});
    EXPECT_TRUE(node->peer(second.id));
    EXPECT_FALSE(log.contains("Info", "Removing obsolete orchestrator"));

    // No longer an orchestrator anywhere: removed.
    listed.is_orchestrator = false;
    node->node().orchestrationClient().publishNodeMeta({{second.id, listed}});
    node->node().setOrchestrators({first});
    EXPECT_FALSE(node->peer(second.id));
    EXPECT_TRUE(log.contains("Info", "Removing obsolete orchestrator " + second.id.toString()));
    EXPECT_EQ(node->node().orchestratorIds(), std::vector<QD::Protocol::NodeId>{first.id});
}

TEST_F(NodeTest, OrchestrationNodeIsChosenAmongConnectedOnesAndKept) {
    auto node = makeNode(Node::Role::Client, 1);
    const NodeMeta a = orchestratorMeta(2);
    const NodeMeta b = orchestratorMeta(3);
    node->node().setOrchestrators({a, b});
    // Both peers are still in SendingHello, and only Connected ones can be chosen.
    EXPECT_FALSE(node->node().orchestrationNode());
    EXPECT_FALSE(node->node().currentOrchestrationNode());  // nothing was published

    node->peer(a.id)->setState(Peer::State::Connected);
    node->peer(b.id)->setState(Peer::State::Connected);
    const auto chosen = node->node().orchestrationNode();
    ASSERT_TRUE(chosen);
    // With two candidates, a fresh random pick on each call would match 20 times in a row only
    // about once in a million runs.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(node->node().orchestrationNode(), chosen);
    }
    // Both get chosen over many fresh choices.
    std::set<std::string> seen;
    // The choice is kept until cleared, hence the clear before each pick. The loop stops once both
    // ids were seen; an even choice would miss one of them in all 200 tries with a probability of
    // 2 to the power of -199.
    for (int i = 0; i < 200 && seen.size() < 2; ++i) {
        node->node().clearOrchestrationNode();
        seen.insert(node->node().orchestrationNode()->toString());
    }
    EXPECT_EQ(seen.size(), 2u);

    // The chosen peer leaving Connected clears the choice; the other one is chosen next.
    const auto current = *node->node().orchestrationNode();
    const auto other = current == a.id ? b.id : a.id;
    node->peer(current)->setState(Peer::State::SendingHello);
    // Checked before orchestrationNode(), which would make a new choice at once;
    // currentOrchestrationNode() only reports the existing one.
    EXPECT_FALSE(node->node().currentOrchestrationNode());
    EXPECT_EQ(node->node().orchestrationNode(), other);
    // A peer that leaves a state other than Connected does not touch the choice.
    node->peer(current)->setState(Peer::State::SendingKeyExchange);
    EXPECT_EQ(node->node().currentOrchestrationNode(), other);

    auto orchestrator = makeNode(Node::Role::Orchestrator, 5);
    // An orchestrator is its own orchestration node and needs no list or connected peer for it.
    EXPECT_EQ(orchestrator->node().orchestrationNode(), nodeId(5));
}

// An orchestrator that goes from the peer table takes the choice of it along; removing another
// peer keeps the choice.
TEST_F(NodeTest, RemovingTheChosenOrchestratorClearsTheChoice) {
    auto node = makeNode(Node::Role::Client, 1);
    // Three are needed: one is chosen, one is removed to show that the choice stays, and one is
    // left to be chosen at the end. If 3 is chosen, the others are 2 and 4; 4 is removed first,
    // then the list {2} drops 3, and 2 must follow.
    const std::vector<NodeMeta> all{orchestratorMeta(2, 4002), orchestratorMeta(3, 4003), orchestratorMeta(4, 4004)};
    node->node().setOrchestrators(all);
    for (const NodeMeta& meta : all) {
        node->peer(meta.id)->setState(Peer::State::Connected);
    }
    const auto chosen = node->node().orchestrationNode();
    ASSERT_TRUE(chosen);
    std::vector<NodeMeta> others;
    for (const NodeMeta& meta : all) {
        if (meta.id != *chosen) {
            others.push_back(meta);
        }
    }

    node->node().removePeer(others.back().id);
    EXPECT_EQ(node->node().currentOrchestrationNode(), chosen);

    // Discovery no longer lists the chosen one, nor does the orchestration client know it.
    others.pop_back();
    node->node().setOrchestrators(others);
    ASSERT_FALSE(node->peer(*chosen));
    EXPECT_FALSE(node->node().currentOrchestrationNode());
    EXPECT_EQ(node->node().orchestrationNode(), others.front().id);
}

TEST_F(NodeTest, ConcurrentChoicesAgree) {
    auto node = makeNode(Node::Role::Client, 1);
    std::vector<NodeMeta> orchestrators;
    for (std::uint64_t id = 2; id < 10; ++id) {
        orchestrators.push_back(orchestratorMeta(id));
    }
    node->node().setOrchestrators(orchestrators);
    for (const NodeMeta& meta : orchestrators) {
        node->peer(meta.id)->setState(Peer::State::Connected);
    }
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        // Without this, later rounds would only read back the first round's choice and the threads
        // would have nothing to race for.
        node->node().clearOrchestrationNode();
        // Releases all eight threads together, so that their calls overlap while no choice exists.
        std::barrier start(kThreads);
        // Sized in advance, so each thread writes its own element without a lock or reallocation;
        // the joins make the results visible to the checks below.
        std::vector<std::optional<QD::Protocol::NodeId>> results(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The index is captured by value because the loop goes on changing it while threads
            // run. The references stay valid since all threads are joined within the round.
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                results[t] = node->node().orchestrationNode();
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // Eight empty results would also agree with each other, so a value is required first.
        ASSERT_TRUE(results[0]);
        for (const auto& result : results) {
            EXPECT_EQ(result, results[0]);
        }
        EXPECT_EQ(node->node().orchestrationNode(), results[0]);
    }
}

// ---- Sending -----------------------------------------------------------------------------------

TEST_F(NodeTest, ControlTunnelMessagesGoOnlyToOrchestratorsFromAClient) {
    for (const Node::Role role : {Node::Role::Client, Node::Role::Orchestrator}) {
        SCOPED_TRACE(static_cast<int>(role));
        auto node = makeNode(role, 1);
        WireNode peer(nodeId(7));
        node->node().orchestrationClient().publishNodeMeta({{peer.id(), peer.meta(false, kSource)}});
        // A session, so that a message that passes goes out at once.
        node->fakeTransport()->deliver(kSource, peer.hello());
        // The node answers the hello with its key exchange. Its ephemeral key and challenge are
        // needed for the next two steps, so the handshake cannot be reordered.
        const auto answer = WireNode::keyExchangeOf(node->fakeTransport()->take().at(0).bytes);
        const bool remoteGreater = true;  // 7 > 1
        // Which label comes first depends on which id is greater: with 7 against 1, the peer
        // passes "dir1" and then "dir2".
        peer.deriveKeys(answer.ephemeral_key, remoteGreater ? "dir1" : "dir2", remoteGreater ? "dir2" : "dir1");
        node->fakeTransport()->deliver(kSource, peer.keyExchange(answer.challenge));
        node->fakeTransport()->deliver(kSource, peer.frame(16, MsgType::KeepAliveReply, Bytes(8, 0)));
        // Stops here if the handshake failed; otherwise the client's empty result could come from
        // a missing session rather than from the rule under test.
        ASSERT_EQ(node->stateOf(peer.id()), Peer::State::Connected);
        // Discards what the handshake sent, so that the next take() holds only what send() causes.
        node->fakeTransport()->take();

        Bytes packet(48, 0x60);
        node->node().send(peer.id(), MsgType::ControlTunnelMessage,
                          QD::PacketBuffer(packet.data(), packet.size(), [](std::uint8_t*) {}));
        const auto sent = node->fakeTransport()->take();
        // The peer is not an orchestrator in either round. A client therefore withholds the
        // message despite the open session, while an orchestrator sends it.
        if (role == Node::Role::Client) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            const WireNode::Opened opened = peer.open(sent[0].bytes);
            EXPECT_EQ(opened.type, MsgType::ControlTunnelMessage);
            EXPECT_EQ(opened.payload, packet);
        }
    }
}

TEST_F(NodeTest, UnauthenticatedDatagramsToTheNullAddressAreNotSent) {
    auto node = makeNode(Node::Role::Client, 1);
    Bytes body(96, 0);
    node->node().sendUnauthenticated(QD::Protocol::Unauthenticated::Hello,
                                     QD::PacketBuffer(body.data(), body.size(), [](std::uint8_t*) {}),
                                     TransportAddress());
    EXPECT_EQ(node->fakeTransport()->sentCount(), 0u);
}

// ---- Construction and destruction --------------------------------------------------------------

class SelfInspectingEndpoint : public TestEndpointInterface {
public:
    // Runs inside Node::create, before the node has stored its endpoint, so the call meets a null
    // pointer.
    explicit SelfInspectingEndpoint(Node& node) : TestEndpointInterface(node) { node.endpointInterface(); }
};

TEST_F(NodeTest, EndpointInterfaceBeforeCreateHasSetItEndsTheNode) {
    EXPECT_THROW(Node::create<SelfInspectingEndpoint>(Node::Role::Client, std::make_shared<QD::IOThreadSet>(2, &loop),
                                                      std::make_unique<FakeTransport>(),
                                                      std::make_unique<FakeTunDevice>(),
                                                      std::make_unique<FakeIdentity>(nodeId(1), testNetworkId()),
                                                      loop),
                 QD::Log::CriticalError);
    // The failed condition is also logged, not just thrown.
    EXPECT_TRUE(log.contains("Critical", "endpoint_iface_ == nullptr"));
}

TEST_F(NodeTest, DestructorStopsTheIOThreadsBeforeAnyMemberGoes) {
    // Uses the real UDP transport so that there are running IO threads to stop.
    TestNode node(loop, Node::Role::Client, nodeId(1), 0, TestNode::Transport::UDP);
    node.start();
    // Without this, the final check would also pass for threads that had never started.
    ASSERT_TRUE(node.threads()->running());
    std::vector<bool> runningAtDestruction;
    node.endpoint().on_destroy_ = [&] { runningAtDestruction.push_back(node.threads()->running()); };
    node.tun().on_destroy_ = [&] { runningAtDestruction.push_back(node.threads()->running()); };
    // Called explicitly while the vector is alive. The vector is declared after the node and so
    // goes first at the end of the scope, where the callbacks would write to a dead object.
    node.destroy();
    // Two entries show that the endpoint's and the tun device's callbacks ran once each, both
    // after the threads had stopped.
    EXPECT_EQ(runningAtDestruction, (std::vector<bool>{false, false}));
}

TEST_F(NodeTest, LogsItsIdsAtConstruction) {
    auto node = makeNode(Node::Role::Orchestrator, 0x42);
    EXPECT_TRUE(log.contains("Info", "Network ID: " + testNetworkId().toString()));
    EXPECT_TRUE(log.contains("Info", "Node ID: " + nodeId(0x42).toString()));
    // Only a client has an lwIP interface; on an orchestrator the pointer is null and must be
    // checked before use.
    EXPECT_EQ(node->node().lwipInterface(), nullptr);
    auto client = makeNode(Node::Role::Client, 0x43);
    EXPECT_NE(client->node().lwipInterface(), nullptr);
}

}  // namespace
