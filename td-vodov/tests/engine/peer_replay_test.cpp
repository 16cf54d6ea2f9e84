// A live session against handshake messages that are played again or forged: they do not re-key
// it, cost it no frames and get no answer that would make the other side start over; a peer that
// really starts over still gets its session back within seconds, in the middle of them. After a
// re-key, frames that the other side sealed under the previous session still open, each once, for
// a few seconds. Both ends of the signed handshake are tested: a client node whose orchestrator is
// scripted, and an orchestrator node whose client is. Every frame the node seals is filed in the
// ledger: no key and counter seal two frames, and nothing is sealed under a key that a re-key
// replaced.

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/livesession.h"
#include "testkit/logcapture.h"
#include "testkit/sealledger.h"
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

const TransportAddress kWireAddress(IPv4Address("192.0.2.9"), 4000);

std::uint64_t wordOf(const Bytes& datagram) { return WireNode::header(datagram).word.get(); }

// A KeyExchange-shaped datagram in `wire`'s name: random bytes where its body goes.
Bytes forgedKeyExchange(const WireNode& wire) {
    Bytes body(sizeof(QD::Protocol::KeyExchangeMsg));
    QD::Crypto::randomizeBuffer(body.data(), body.size());
    return wire.unauthenticated(QD::Protocol::Unauthenticated::KeyExchange, body);
}

// A node under test and the scripted node at the other end of its signed handshake, whose id is
// the greater one (it sends with "dir1"): its orchestrator when the node is a client, its client
// when the node is an orchestrator.
class LivePair : public ::testing::TestWithParam<Node::Role> {
protected:
    void SetUp() override {
        advance(loop, clock, 0s);
        const Node::Role role = GetParam();
        node = std::make_unique<TestNode>(loop, role, nodeId(0x10), 0, TestNode::Transport::Fake);
        if (role == Node::Role::Client) {
            node->node().setOrchestrators({wire.meta(true, kWireAddress)});
        } else {
            node->node().orchestrationClient().publishNodeMeta({{wire.id(), wire.meta(false)}});
        }
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const LogCapture::Line& line : log.lines()) {
                std::cout << line.priority << ": " << line.message << "\n";
            }
        }
    }

    FakeTransport& transport() { return *node->fakeTransport(); }
    Node::PeerRef peer() const { return node->peer(wire.id()); }

    // The wire's node starts over: a new challenge and ephemeral key.
    void restartWire() {
        wire.ephemeral = QD::Crypto::Secp256R1::generateKeyPair();
        QD::Crypto::randomizeBuffer(wire.challenge.data(), wire.challenge.size());
    }

    // A signed handshake up to Connected; the wire's copy of the session afterwards.
    WireNode handshake(std::vector<Bytes>* wireSent) {
        EXPECT_TRUE(establishSession(transport(), node->id(), wire, kWireAddress, wireSent));
        EXPECT_EQ(node->stateOf(wire.id()), Peer::State::Connected);
        return wire;
    }

    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    LogCapture log;
    WireNode wire{nodeId(0x90)};
    std::unique_ptr<TestNode> node;
};

std::string roleName(const ::testing::TestParamInfo<Node::Role>& info) {
    return info.param == Node::Role::Client ? "ClientNode" : "OrchestratorNode";
}

// The wire's Hellos and KeyExchanges of two sessions, played again ten times a second from its
// address while the second session is live: the node answers none, stays Connected and seals
// every frame under the live session. It used to answer each Hello with a KeyExchange and each
// KeyExchange with a Hello, which made the other side start over.
TEST_P(LivePair, HandshakeMessagesPlayedAgainGetNoAnswer) {
    std::vector<Bytes> earlier;
    handshake(&earlier);
    restartWire();
    std::vector<Bytes> current;
    const WireNode live = handshake(&current);
    ASSERT_EQ(earlier.size(), 2u);
    ASSERT_EQ(current.size(), 2u);
    struct Row {
        const char* name;
        Bytes datagram;
    };
    const Row rows[] = {
        {"the Hello of the live session", current[0]},
        {"the KeyExchange of the live session", current[1]},
        {"the Hello of the session before", earlier[0]},
        {"the KeyExchange of the session before", earlier[1]},
        {"a forged KeyExchange", forgedKeyExchange(wire)},
    };
    transport().take();
    std::vector<FakeTransport::Datagram> sealed;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (int second = 0; second < 3; ++second) {
            advance(loop, clock, 1s);
            for (int i = 0; i < 10; ++i) {
                transport().deliver(kWireAddress, row.datagram);
            }
            peer()->sendKeepAlive(MsgType::KeepAlive, 1000 + static_cast<std::uint32_t>(second), false,
                                  TransportAddress());
            for (auto& datagram : transport().take()) {
                EXPECT_GE(wordOf(datagram.bytes), QD::Protocol::kFirstCounter) << "a handshake answer";
                sealed.push_back(std::move(datagram));
            }
        }
        EXPECT_EQ(node->stateOf(wire.id()), Peer::State::Connected);
    }
    SealLedger ledger;
    const std::size_t liveSession = ledger.addSession(live);
    ledger.file(sealed);
    EXPECT_EQ(ledger.framesOf(liveSession), sealed.size());
    EXPECT_EQ(ledger.reuses, std::vector<std::string>{});
    EXPECT_EQ(ledger.repeats, std::vector<std::string>{});
    EXPECT_EQ(ledger.unopened, 0u);
}

// The wire's node really starts over (a new challenge and key, a Hello a second as its schedule
// says) while its old Hello and KeyExchange and forged KeyExchanges arrive ten times a second each
// from its address: its new session is Connected on both sides within two seconds.
TEST_P(LivePair, APeerThatStartsOverIsBackWithinSecondsWhateverElseArrives) {
    std::vector<Bytes> earlier;
    const WireNode old = handshake(&earlier);
    const Bytes forged = forgedKeyExchange(wire);
    restartWire();
    transport().take();
    std::vector<FakeTransport::Datagram> sealed;
    std::optional<WireNode> fresh;  // the wire's new session, once derived
    bool heard = false;
    int seconds = 0;
    for (; seconds < 10 && !(heard && node->stateOf(wire.id()) == Peer::State::Connected); ++seconds) {
        if (seconds > 0) {
            advance(loop, clock, 1s);
        }
        for (int i = 0; i < 10; ++i) {
            for (const Bytes& datagram : {earlier[0], earlier[1], forged}) {
                transport().deliver(kWireAddress, datagram);
            }
            if (i == 5 && !fresh) {
                transport().deliver(kWireAddress, wire.hello());
            }
            // The wire answers what the node sent as the protocol says.
            for (int batches = 0; batches < 10; ++batches) {
                std::vector<FakeTransport::Datagram> sent = transport().take();
                if (sent.empty()) {
                    break;
                }
                for (auto& datagram : sent) {
                    const std::uint64_t word = wordOf(datagram.bytes);
                    if (word == 1 && !fresh) {
                        const auto answer = WireNode::keyExchangeOf(datagram.bytes);
                        if (answer.echoed_challenge == wire.challenge) {
                            wire.deriveKeys(answer.ephemeral_key, "dir1", "dir2");
                            fresh = wire;
                            transport().deliver(kWireAddress, wire.keyExchange(answer.challenge));
                        }
                    } else if (word >= QD::Protocol::kFirstCounter) {
                        sealed.push_back(datagram);
                        if (fresh) {
                            try {
                                const WireNode::Opened frame = fresh->open(datagram.bytes);
                                heard = true;
                                if (frame.type == MsgType::KeepAlive) {
                                    transport().deliver(kWireAddress,
                                                        fresh->nextFrame(MsgType::KeepAliveReply, frame.payload));
                                }
                            } catch (const std::exception&) {
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_TRUE(heard);
    EXPECT_EQ(node->stateOf(wire.id()), Peer::State::Connected);
    EXPECT_LE(seconds, 2);
    ASSERT_TRUE(fresh);
    SealLedger ledger;
    ledger.addSession(old);
    ledger.addSession(*fresh);
    ledger.file(sealed);
    EXPECT_EQ(ledger.reuses, std::vector<std::string>{});
    EXPECT_EQ(ledger.repeats, std::vector<std::string>{});
    EXPECT_EQ(ledger.unopened, 0u);
}

// The wire's node starts a re-key and is gone before it ends; restarted, it opens a new handshake,
// which the node answers while it still waits for the first one, and then a frame of the first
// one, still on its way, brings the node's session up. The restarted node's KeyExchange echoes
// the challenge that the node had until then: the node, live now, answers it with its current
// challenge, and the new handshake ends Connected. A live session that answered no stale
// KeyExchange at all would leave the restarted node repeating its KeyExchange for minutes.
TEST_P(LivePair, APeerThatStartsOverJustAsTheSessionComesUpGetsItsHello) {
    const WireNode first = handshake(nullptr);
    restartWire();
    transport().take();
    transport().deliver(kWireAddress, wire.hello());
    std::vector<FakeTransport::Datagram> sent = transport().take();
    ASSERT_EQ(sent.size(), 1u);
    const auto toDying = WireNode::keyExchangeOf(sent[0].bytes);
    WireNode dying = wire;
    dying.deriveKeys(toDying.ephemeral_key, "dir1", "dir2");
    transport().deliver(kWireAddress, dying.keyExchange(toDying.challenge));
    ASSERT_EQ(node->stateOf(wire.id()), Peer::State::SendingKeyExchange);
    const Bytes inFlight = dying.nextFrame(MsgType::KeepAlive, keepAlivePayload(0));
    std::vector<FakeTransport::Datagram> record = transport().take();

    restartWire();
    transport().deliver(kWireAddress, wire.hello());
    sent = transport().take();
    ASSERT_EQ(sent.size(), 1u);
    const auto toRestarted = WireNode::keyExchangeOf(sent[0].bytes);
    transport().deliver(kWireAddress, inFlight);
    ASSERT_EQ(node->stateOf(wire.id()), Peer::State::Connected);
    wire.deriveKeys(toRestarted.ephemeral_key, "dir1", "dir2");
    const WireNode unused = wire;  // the node no longer holds its side of this one
    for (auto& datagram : transport().take()) {
        record.push_back(std::move(datagram));
    }

    transport().deliver(kWireAddress, wire.keyExchange(toRestarted.challenge));
    sent = transport().take();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(wordOf(sent[0].bytes), 0u);
    const QD::Protocol::HelloMsg hello = WireNode::helloOf(sent[0].bytes);
    EXPECT_NE(hello.challenge, toRestarted.challenge) << "the Hello carries the node's current challenge";

    // The restarted node answers the Hello as any node does, and the handshake runs on.
    transport().deliver(kWireAddress, wire.keyExchange(hello.challenge));
    sent = transport().take();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(wordOf(sent[0].bytes), 1u);
    wire.deriveKeys(WireNode::keyExchangeOf(sent[0].bytes).ephemeral_key, "dir1", "dir2");
    const WireNode::Opened probe = wire.open(sent[1].bytes);
    transport().deliver(kWireAddress, wire.nextFrame(MsgType::KeepAliveReply, probe.payload));
    EXPECT_EQ(node->stateOf(wire.id()), Peer::State::Connected);
    record.insert(record.end(), sent.begin(), sent.end());
    for (auto& datagram : transport().take()) {
        record.push_back(std::move(datagram));
    }

    SealLedger ledger;
    ledger.addSession(first);
    ledger.addSession(dying);
    ledger.addSession(unused);
    const std::size_t renewed = ledger.addSession(wire);
    ledger.file(record);
    EXPECT_GT(ledger.framesOf(renewed), 0u);
    EXPECT_EQ(ledger.reuses, std::vector<std::string>{});
    EXPECT_EQ(ledger.repeats, std::vector<std::string>{});
    EXPECT_EQ(ledger.unopened, 0u);
}

INSTANTIATE_TEST_SUITE_P(Roles, LivePair, ::testing::Values(Node::Role::Client, Node::Role::Orchestrator),
                         roleName);

// ---- The previous session's frames -------------------------------------------------------------

const IPv4Address kOwnEndpoint("10.1.0.1");
const IPv4Address kWireEndpoint("10.1.0.9");

// A client node re-keys with its orchestrator, whose frames sealed under the session before are
// still on their way: KeepAlives and Data. For a few seconds each opens once, is answered or
// written to the tunnel device, and moves nothing of the new session; played again it is dropped;
// after kPreviousReceiveKeySeconds none opens. Meanwhile another thread keeps sending to the
// orchestrator, and nothing the node seals after the re-key is under the previous session.
TEST(PreviousSession, FramesInFlightOpenOnceForAFewSecondsAfterAReKey) {
    QD::Test::ManualClock clock;
    QD::EventLoop loop(clock);
    advance(loop, clock, 0s);
    TestNode node(loop, Node::Role::Client, nodeId(0x10), 0, TestNode::Transport::Fake);
    FakeTransport& transport = *node.fakeTransport();
    WireNode orchestrator(nodeId(0x90));
    node.node().setOrchestrators({orchestrator.meta(true, kWireAddress)});
    node.endpoint().addOwnAddress(kOwnEndpoint);
    node.node().orchestrationClient().publishEndpointNodes(
        {{kWireEndpoint, orchestrator.id()}, {kOwnEndpoint, node.id()}});
    allowTo(node.node().connTracker(), {kOwnEndpoint});
    ASSERT_TRUE(establishSession(transport, node.id(), orchestrator, kWireAddress));
    const WireNode before = orchestrator;

    // Sealed under the session before, and held back.
    WireNode inFlight = orchestrator;
    const auto data = [](std::uint8_t mark) { return udpPacket(kWireEndpoint, kOwnEndpoint, 32, mark); };
    const Bytes keepAlives[] = {inFlight.nextFrame(MsgType::KeepAlive, keepAlivePayload(100)),
                                inFlight.nextFrame(MsgType::KeepAlive, keepAlivePayload(101)),
                                inFlight.nextFrame(MsgType::KeepAlive, keepAlivePayload(102))};
    const Bytes packets[] = {inFlight.nextFrame(MsgType::Data, data(1)), inFlight.nextFrame(MsgType::Data, data(2)),
                             inFlight.nextFrame(MsgType::Data, data(3))};

    // The orchestrator starts over: the node answers, both derive the new session.
    orchestrator.ephemeral = QD::Crypto::Secp256R1::generateKeyPair();
    QD::Crypto::randomizeBuffer(orchestrator.challenge.data(), orchestrator.challenge.size());
    transport.take();
    transport.deliver(kWireAddress, orchestrator.hello());
    std::vector<FakeTransport::Datagram> sent = transport.take();
    ASSERT_EQ(sent.size(), 1u);
    const auto answer = WireNode::keyExchangeOf(sent[0].bytes);
    orchestrator.deriveKeys(answer.ephemeral_key, "dir1", "dir2");
    transport.deliver(kWireAddress, orchestrator.keyExchange(answer.challenge));
    ASSERT_EQ(node.stateOf(orchestrator.id()), Peer::State::SendingKeyExchange);
    const Node::PeerRef peer = node.peer(orchestrator.id());

    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (std::uint32_t value = 300; !stop.load(); ++value) {
            peer->sendKeepAlive(MsgType::KeepAlive, value, false, TransportAddress());
            std::this_thread::sleep_for(200us);
        }
    });
    std::vector<std::uint64_t> replies;  // KeepAliveReply values, opened with the new session
    const auto collect = [&] {
        for (auto& datagram : transport.take()) {
            if (wordOf(datagram.bytes) >= QD::Protocol::kFirstCounter) {
                const WireNode::Opened frame = orchestrator.open(datagram.bytes);
                if (frame.type == MsgType::KeepAliveReply) {
                    replies.push_back(keepAliveValue(frame.payload));
                }
            }
            sent.push_back(std::move(datagram));
        }
    };
    sent.clear();
    transport.deliver(kWireAddress, keepAlives[0]);
    transport.deliver(kWireAddress, packets[0]);
    transport.deliver(kWireAddress, keepAlives[0]);  // played again
    transport.deliver(kWireAddress, packets[0]);
    collect();
    EXPECT_EQ(replies, std::vector<std::uint64_t>{100});
    EXPECT_EQ(node.tun().take().size(), 1u);
    EXPECT_EQ(node.stateOf(orchestrator.id()), Peer::State::SendingKeyExchange);

    advance(loop, clock, std::chrono::seconds(Peer::kPreviousReceiveKeySeconds - 1));
    transport.deliver(kWireAddress, keepAlives[1]);
    transport.deliver(kWireAddress, packets[1]);
    collect();
    EXPECT_EQ(replies, (std::vector<std::uint64_t>{100, 101}));
    EXPECT_EQ(node.tun().take().size(), 1u);

    advance(loop, clock, 1s);
    transport.deliver(kWireAddress, keepAlives[2]);
    transport.deliver(kWireAddress, packets[2]);
    collect();
    EXPECT_EQ(replies, (std::vector<std::uint64_t>{100, 101}));
    EXPECT_EQ(node.tun().take().size(), 0u);

    // The new session's own first frame completes it.
    transport.deliver(kWireAddress, orchestrator.nextFrame(MsgType::KeepAlive, keepAlivePayload(103)));
    stop.store(true);
    sender.join();
    collect();
    EXPECT_EQ(node.stateOf(orchestrator.id()), Peer::State::Connected);
    EXPECT_EQ(replies.back(), 103u);

    SealLedger ledger;
    const std::size_t previous = ledger.addSession(before);
    const std::size_t renewed = ledger.addSession(orchestrator);
    ledger.file(sent);
    EXPECT_EQ(ledger.framesOf(previous), 0u) << "sealed under the previous session";
    EXPECT_GT(ledger.framesOf(renewed), 3u);
    EXPECT_EQ(ledger.reuses, std::vector<std::string>{});
    EXPECT_EQ(ledger.repeats, std::vector<std::string>{});
    EXPECT_EQ(ledger.unopened, 0u);
}

// ---- Two real nodes ----------------------------------------------------------------------------

// A client and its orchestrator with data flowing both ways at 100 packets a second, one hop per
// 10 ms, while handshake datagrams arrive ten times a second for 5 s: forged in the orchestrator's
// name from its address, or one of either side's own played again. No packet is lost, neither
// side's state moves and neither sends a handshake message. Each of them used to re-key the
// session once and lose the packets in flight.
TEST(LiveSessionUnderReplays, LosesNoPacketAndSendsNoHandshake) {
    struct Row {
        const char* name;
        bool fromClient;  // else in the orchestrator's name, to the client
        std::function<Bytes(LiveSession&)> datagram;
    };
    const auto first = [](const std::vector<Bytes>& sent, std::uint64_t word) {
        for (const Bytes& datagram : sent) {
            if (wordOf(datagram) == word) {
                return datagram;
            }
        }
        return Bytes();
    };
    const Row rows[] = {
        {"forged KeyExchange", false,
         [](LiveSession& s) { return forgedKeyExchange(WireNode(s.orchestrator->id())); }},
        {"the client's Hello", true, [&](LiveSession& s) { return first(s.client_handshakes, 0); }},
        {"the client's KeyExchange", true, [&](LiveSession& s) { return first(s.client_handshakes, 1); }},
        {"the orchestrator's KeyExchange", false, [&](LiveSession& s) { return first(s.orchestrator_handshakes, 1); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        LiveSession session;
        ASSERT_TRUE(session.connect());
        const Bytes datagram = row.datagram(session);
        ASSERT_FALSE(datagram.empty());
        const std::size_t before = session.client_handshakes.size() + session.orchestrator_handshakes.size();
        log.clear();
        std::size_t injected = 0;
        const LiveSession::Traffic traffic = session.run(5s, [&](std::size_t tick) {
            if (tick % 10 != 0) {
                return;
            }
            ++injected;
            if (row.fromClient) {
                session.network.send(LiveSession::kClientAddress, LiveSession::kOrchestratorAddress, datagram);
            } else {
                session.network.send(LiveSession::kOrchestratorAddress, LiveSession::kClientAddress, datagram);
            }
        });
        EXPECT_EQ(injected, 50u);
        EXPECT_EQ(traffic.sent, 1000u);
        EXPECT_EQ(traffic.lost(), 0u);
        EXPECT_FALSE(log.contains("Debug", "New state"));
        // The kit records the injected datagrams as sent from the address they claim.
        EXPECT_EQ(session.client_handshakes.size() + session.orchestrator_handshakes.size(), before + injected);
    }
}

}  // namespace
