// Session keys and their counters: several threads sending to one peer while its session keys
// change underneath them, and state changes racing derivations of remote keys that come back.
// Every frame must be sealed under a key with a counter of that key's own sequence: no key and
// counter ever seal two different frames. (Remote keys in every order on a node that answers them,
// and the live peer that follows, are in peer_recovery_test.)

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/logcapture.h"
#include "testkit/sealledger.h"
#include "testkit/testnode.h"
#include "testkit/wirenode.h"

namespace {

using namespace std::chrono_literals;
using namespace QD::Testkit;
using QD::Node;
using QD::Peer;
using QD::TransportAddress;
using QD::Protocol::MsgType;

const TransportAddress kWireAddress(QD::IPv4Address("192.0.2.7"), 41000);

TEST(PeerRekey, ConcurrentSendersAcrossRekeysUseEachCounterOncePerKey) {
    QD::Test::ManualClock clock;
    QD::EventLoop loop(clock);
    advance(loop, clock, 0s);
    TestNode node(loop, Node::Role::Orchestrator, nodeId(1), 0, TestNode::Transport::Fake);
    FakeTransport& transport = *node.fakeTransport();
    WireNode wire(nodeId(2));
    node.node().orchestrationClient().publishNodeMeta({{wire.id(), wire.meta(false)}});
    ASSERT_TRUE(establishSession(transport, node.id(), wire, kWireAddress));
    transport.take();
    const Node::PeerRef peer = node.peer(wire.id());

    // Each key generation as the wire side holds it, to open the frames of that generation.
    std::vector<WireNode> generations{wire};
    constexpr int kThreads = 4;
    constexpr int kRekeys = 12;
    // Frames per sender and key generation: enough to overlap every rekey, and a bound on the
    // frames to check afterwards however slowly the rekeys advance on a busy machine.
    constexpr int kFramesPerGeneration = 64;
    std::atomic<bool> stop{false};
    std::atomic<int> generation{0};
    std::vector<int> sentFrames(kThreads, 0);
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            int seen = generation.load();
            int inGeneration = 0;
            // At least a few frames under every key: until the rekeys are over.
            for (int i = 0; !stop.load() || i < 50; ++i) {
                while (inGeneration >= kFramesPerGeneration && !stop.load() && generation.load() == seen) {
                    std::this_thread::sleep_for(50us);
                }
                if (generation.load() != seen) {
                    seen = generation.load();
                    inGeneration = 0;
                }
                ++inGeneration;
                Bytes payload(24, 0);
                payload[0] = static_cast<std::uint8_t>(t);
                payload[1] = static_cast<std::uint8_t>(i >> 16);
                payload[2] = static_cast<std::uint8_t>(i >> 8);
                payload[3] = static_cast<std::uint8_t>(i);
                peer->send(MsgType::Data, QD::PacketBuffer(payload.data(), payload.size(), [](std::uint8_t*) {}), false,
                           TransportAddress());
                sentFrames[t] = i + 1;
                if (i % 8 == 7) {
                    std::this_thread::sleep_for(100us);
                }
            }
        });
    }

    std::vector<FakeTransport::Datagram> record;  // everything the node sent, in order
    // Meanwhile, on this thread (the receiving one), the wire side renews the session again and
    // again with a fresh ephemeral key and challenge, a second of virtual time apart, as a peer
    // that starts over does.
    for (int rekey = 0; rekey < kRekeys; ++rekey) {
        advance(loop, clock, 1s);
        wire.ephemeral = QD::Crypto::Secp256R1::generateKeyPair();
        QD::Crypto::randomizeBuffer(wire.challenge.data(), wire.challenge.size());
        transport.deliver(kWireAddress, wire.hello());
        QD::Protocol::KeyExchangeMsg answer{};
        bool found = false;
        for (auto& datagram : transport.take()) {
            if (WireNode::header(datagram.bytes).word.get() == 1) {
                answer = WireNode::keyExchangeOf(datagram.bytes);
                found = true;
            }
            record.push_back(std::move(datagram));
        }
        ASSERT_TRUE(found);
        wire.deriveKeys(answer.ephemeral_key, "dir1", "dir2");  // 2 > 1: the wire sends with "dir1"
        generations.push_back(wire);
        transport.deliver(kWireAddress, wire.keyExchange(answer.challenge));
        std::this_thread::sleep_for(2ms);
        generation.fetch_add(1);
    }
    stop.store(true);
    for (auto& sender : senders) {
        sender.join();
    }
    for (auto& datagram : transport.take()) {
        record.push_back(std::move(datagram));
    }

    // Every frame opens under exactly one generation; within it, each counter is new to the
    // window in the order the frames left.
    std::vector<Peer::ReplayWindow> windows(generations.size());
    std::set<std::pair<int, int>> delivered;
    std::size_t frames = 0;
    for (const auto& datagram : record) {
        if (WireNode::header(datagram.bytes).word.get() < QD::Protocol::kFirstCounter) {
            continue;
        }
        ++frames;
        int opened = -1;
        WireNode::Opened frame;
        for (std::size_t g = 0; g < generations.size(); ++g) {
            try {
                frame = generations[g].open(datagram.bytes);
            } catch (const std::exception&) {
                continue;
            }
            ASSERT_EQ(opened, -1) << "a frame opens under two keys";
            opened = static_cast<int>(g);
        }
        ASSERT_NE(opened, -1) << "a frame opens under no key";
        const auto next = windows[opened].accept(frame.counter);
        ASSERT_TRUE(next) << "counter " << frame.counter << " of generation " << opened << " refused";
        windows[opened] = *next;
        if (frame.type == MsgType::Data) {
            ASSERT_TRUE(
                delivered.insert({frame.payload[0], frame.payload[1] << 16 | frame.payload[2] << 8 | frame.payload[3]})
                    .second);
        }
    }
    std::size_t total = 0;
    for (const int count : sentFrames) {
        total += static_cast<std::size_t>(count);
    }
    EXPECT_EQ(delivered.size(), total);
    EXPECT_GT(frames, delivered.size());  // the handshake's own keep-alives are frames too
    EXPECT_EQ(generations.size(), static_cast<std::size_t>(kRekeys + 1));
}

// A client node on a fake transport, whose orchestrator is a scripted node at kWireAddress.
struct ClientOfOrchestrator {
    ClientOfOrchestrator() {
        advance(loop, clock, 0s);
        node.node().setOrchestrators({orchestrator.meta(true, kWireAddress)});
    }

    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    TestNode node{loop, Node::Role::Client, nodeId(1), 0, TestNode::Transport::Fake};
    FakeTransport& transport = *node.fakeTransport();
    WireNode orchestrator{nodeId(9)};
};

// Frames that go through the orchestration node leave in the order of their counters, as direct
// ones do, however many threads send them: a frame held up between its counter and the relay
// could otherwise fall behind more than the receiver's window of 64.
TEST(PeerRekey, RelayedFramesLeaveInCounterOrder) {
    ClientOfOrchestrator client;
    TestNode& node = client.node;
    FakeTransport& transport = client.transport;
    WireNode& orchestrator = client.orchestrator;
    ASSERT_TRUE(establishSession(transport, node.id(), orchestrator, kWireAddress));
    WireNode wire(nodeId(2));
    const TransportAddress wireAddress(QD::IPv4Address("198.51.100.7"), 40000);
    node.node().orchestrationClient().publishNodeMeta({{wire.id(), wire.meta(false)}});
    ASSERT_TRUE(establishSession(transport, node.id(), wire, wireAddress));
    const Node::PeerRef peer = node.peer(wire.id());
    peer->setState(Peer::State::Relaying);
    transport.take();

    constexpr int kThreads = 4;
    constexpr int kFrames = 1500;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&peer] {
            Bytes payload(64, 0x42);
            for (int i = 0; i < kFrames; ++i) {
                peer->send(MsgType::Data, QD::PacketBuffer(payload.data(), payload.size(), [](std::uint8_t*) {}),
                           true, TransportAddress());
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    std::vector<std::uint64_t> counters;
    for (const auto& datagram : transport.take()) {
        const WireNode::Opened relayTo = orchestrator.open(datagram.bytes);
        if (relayTo.type == MsgType::RelayTo) {
            const Bytes inner(relayTo.payload.begin() + sizeof(QD::Protocol::NodeId), relayTo.payload.end());
            counters.push_back(wire.open(inner).counter);
        }
    }
    ASSERT_EQ(counters.size(), static_cast<std::size_t>(kThreads * kFrames));
    for (std::size_t i = 1; i < counters.size(); ++i) {
        ASSERT_LT(counters[i - 1], counters[i]) << "frame " << i;
    }
}

// Messages sent while a session comes up are either queued and sent once it is up, or sent at
// once: none is left behind in the queue. Many small races, each with a fresh peer.
TEST(PeerQueue, MessagesSentWhileTheSessionStartsAreNeverStranded) {
    QD::Test::ManualClock clock;
    QD::EventLoop loop(clock);
    advance(loop, clock, 0s);
    TestNode node(loop, Node::Role::Orchestrator, nodeId(1), 0, TestNode::Transport::Fake);
    FakeTransport& transport = *node.fakeTransport();
    for (int trial = 0; trial < 100; ++trial) {
        SCOPED_TRACE(trial);
        WireNode wire(nodeId(0x1000 + static_cast<std::uint64_t>(trial)));
        const TransportAddress address(QD::IPv4Address("192.0.2.7"), static_cast<std::uint16_t>(10000 + trial));
        node.node().orchestrationClient().publishNodeMeta({{wire.id(), wire.meta(false)}});
        // The node knows the peer only from its Hello; until the session is up, messages wait.
        transport.deliver(address, wire.hello());
        const auto sent = transport.take();
        ASSERT_EQ(sent.size(), 1u);
        const auto keyExchange = WireNode::keyExchangeOf(sent[0].bytes);
        wire.deriveKeys(keyExchange.ephemeral_key, "dir1", "dir2");
        const Node::PeerRef peer = node.peer(wire.id());

        std::atomic<bool> up{false};
        std::thread sender([&] {
            Bytes payload(16, 0x42);
            // Until a little after the session is up.
            for (int after = 0; after < 20;) {
                peer->send(MsgType::Data, QD::PacketBuffer(payload.data(), payload.size(), [](std::uint8_t*) {}),
                           false, TransportAddress());
                if (up.load()) {
                    ++after;
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (trial % 10)));
        transport.deliver(address, wire.keyExchange(keyExchange.challenge));
        transport.deliver(address, wire.nextFrame(MsgType::KeepAliveReply, keepAlivePayload(0)));
        up.store(true);
        sender.join();
        ASSERT_EQ(peer->state(), Peer::State::Connected);
        EXPECT_EQ(peer->queuedMessages(), 0u);
        transport.take();
        node.node().removePeer(wire.id());
    }
}

void sendData(const Node::PeerRef& peer, std::uint8_t mark) {
    Bytes payload(32, mark);
    peer->send(MsgType::Data, QD::PacketBuffer(payload.data(), payload.size(), [](std::uint8_t*) {}), false,
               TransportAddress());
}

// An orchestrator's KeyExchange replayed to a client after a newer one, each followed by data of
// its own: the session of the first is not installed again, so no frame after the replay starts
// over at the first counter under its key. The replayed key derives with a new local key pair,
// which the client's answer names.
TEST(PeerNonce, ReplayedKeyExchangeSealsNoSecondFrameUnderAKeyAndCounter) {
    ClientOfOrchestrator client;
    TestNode& node = client.node;
    FakeTransport& transport = client.transport;
    WireNode& orchestrator = client.orchestrator;
    transport.take();

    transport.deliver(kWireAddress, orchestrator.hello());
    std::optional<QD::Protocol::KeyExchangeMsg> answer;
    for (const auto& datagram : transport.take()) {
        if (WireNode::header(datagram.bytes).word.get() == 1) {
            answer = WireNode::keyExchangeOf(datagram.bytes);
        }
    }
    ASSERT_TRUE(answer);
    // Two KeyExchanges of the orchestrator for the same challenge, with two ephemeral keys.
    // 9 > 1: the orchestrator sends with "dir1".
    WireNode first = orchestrator;
    first.ephemeral = QD::Crypto::Secp256R1::generateKeyPair();
    WireNode second = orchestrator;
    second.ephemeral = QD::Crypto::Secp256R1::generateKeyPair();
    const Bytes firstKeyExchange = first.keyExchange(answer->challenge);
    const Bytes secondKeyExchange = second.keyExchange(answer->challenge);
    const Node::PeerRef peer = node.peer(orchestrator.id());
    ASSERT_TRUE(peer);

    std::vector<FakeTransport::Datagram> sent;
    const auto receive = [&](const Bytes& keyExchange, std::initializer_list<std::uint8_t> marks) {
        transport.deliver(kWireAddress, keyExchange);
        for (const std::uint8_t mark : marks) {
            sendData(peer, mark);
        }
        for (auto& datagram : transport.take()) {
            sent.push_back(std::move(datagram));
        }
    };
    receive(firstKeyExchange, {0xa1});
    receive(secondKeyExchange, {0xa2});
    receive(firstKeyExchange, {0xa3, 0xa4});  // the replay

    // The client's keys as its KeyExchanges named them.
    std::vector<QD::Crypto::Secp256R1::PublicKey> announced{answer->ephemeral_key};
    for (const auto& datagram : sent) {
        if (WireNode::header(datagram.bytes).word.get() == 1) {
            const QD::Crypto::Secp256R1::PublicKey key = WireNode::keyExchangeOf(datagram.bytes).ephemeral_key;
            if (key != announced.back()) {
                announced.push_back(key);
            }
        }
    }
    ASSERT_EQ(announced.size(), 2u) << "the replay derives with a new key pair, named once";
    first.deriveKeys(announced[0], "dir1", "dir2");
    second.deriveKeys(announced[0], "dir1", "dir2");
    WireNode replayed = orchestrator;
    replayed.ephemeral = first.ephemeral;
    replayed.deriveKeys(announced[1], "dir1", "dir2");
    SealLedger ledger;
    const std::size_t firstSession = ledger.addSession(first);
    const std::size_t secondSession = ledger.addSession(second);
    const std::size_t replayedSession = ledger.addSession(replayed);
    ledger.file(sent);

    EXPECT_EQ(ledger.reuses, std::vector<std::string>{});
    EXPECT_EQ(ledger.repeats, std::vector<std::string>{});
    EXPECT_EQ(ledger.unopened, 0u);
    EXPECT_EQ(ledger.framesOf(firstSession), 2u);   // its KeepAlive and the first Data
    EXPECT_EQ(ledger.framesOf(secondSession), 2u);  // the same for the second
    EXPECT_EQ(ledger.framesOf(replayedSession), 3u);
    EXPECT_EQ(peer->state(), Peer::State::SendingKeyExchange);
}

// State changes that drop the handshake keys race derivations on the receiving thread, which
// meets remote keys R1, R2 and R1 again and again, a round a second so that the derivation
// budgets allow each. However a reset falls between the derivations, no pair of local and remote
// ephemeral keys derives twice.
TEST(PeerNonce, StateResetsRacingDerivationsNeverDeriveOnePairTwice) {
    QD::Test::ManualClock clock;
    QD::EventLoop loop(clock);
    advance(loop, clock, 0s);
    TestNode node(loop, Node::Role::Orchestrator, nodeId(1), 0, TestNode::Transport::Fake);
    // The peer hears nothing for the 400 s of the test and must not be removed meanwhile.
    Peer::TimerLimits limits;
    limits.orchestrator_remove_silence = 100000;
    node.node().setPeerTimerLimits(limits);
    WireNode wire(nodeId(2));
    node.node().orchestrationClient().publishNodeMeta({{wire.id(), wire.meta(false)}});
    const Node::PeerRef peer = node.node().peer(wire.id(), true);
    ASSERT_TRUE(peer);
    const auto r1 = QD::Crypto::Secp256R1::generateKeyPair().public_key;
    const auto r2 = QD::Crypto::Secp256R1::generateKeyPair().public_key;

    // The resetter drops the keys once in every even round, wherever this thread is in it.
    constexpr int kRounds = 400;
    std::atomic<int> round{0};
    std::thread resetter([&] {
        int handled = -1;
        for (int current = round.load(); current < kRounds; current = round.load()) {
            if (current % 2 == 0 && current != handled) {
                handled = current;
                peer->setState(Peer::State::SendingHello);
                peer->setState(Peer::State::SendingKeyExchange);
            }
            std::this_thread::yield();
        }
    });
    // Each derivation as (local key, remote key).
    std::vector<std::pair<QD::Crypto::Secp256R1::PublicKey, QD::Crypto::Secp256R1::PublicKey>> derived;
    for (; round.load() < kRounds; round.fetch_add(1)) {
        advance(loop, clock, 1s);
        for (const auto& remote : {r1, r2, r1}) {
            const Peer::KeyAgreement agreement = peer->calcSessionKeys(remote, Peer::State::SendingKeyExchange);
            if (agreement.outcome == Peer::KeyAgreement::Derived || agreement.outcome == Peer::KeyAgreement::Renewed) {
                derived.emplace_back(agreement.local_key, remote);
            }
        }
    }
    resetter.join();
    for (std::size_t i = 0; i < derived.size(); ++i) {
        for (std::size_t j = i + 1; j < derived.size(); ++j) {
            ASSERT_FALSE(derived[i] == derived[j]) << "derivations " << i << " and " << j;
        }
    }
    // R1 comes back after R2 in every round: at least two derivations each.
    EXPECT_GE(derived.size(), static_cast<std::size_t>(2 * kRounds));
}

}  // namespace
