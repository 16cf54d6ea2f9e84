// Sessions that come back whatever arrives: a state change racing the packet thread, remote
// ephemeral keys that come back, arrive late or keep coming (A-B-A, A-B-C-...-A, past the number
// of keys a local key pair remembers), handshakes cut off again and again. Two properties are
// checked together: no key and counter ever seal two different frames, and a correct live peer
// always reaches Connected, within seconds of virtual time. Races are driven deterministically: a
// thread is held where it stamps the start of a new state while another one acts.

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/fakenetwork.h"
#include "testkit/holdingclock.h"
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
using QD::Crypto::Secp256R1::KeyPair;
using QD::Crypto::Secp256R1::PublicKey;
using QD::Protocol::MsgType;

Bytes connectRequest(const QD::Protocol::NodeId& requester, const PublicKey& key, const TransportAddress& address) {
    QD::Protocol::ConnectRequestMsg request{};
    request.requester = requester;
    request.ephemeral_key = key;
    request.address.set(address);
    return bytesOf(request);
}

void printLogOnFailure(const LogCapture& log) {
    if (::testing::Test::HasFailure()) {
        for (const LogCapture::Line& line : log.lines()) {
            std::cout << line.priority << ": " << line.message << "\n";
        }
    }
}

// ---- Real nodes on a network that the test delivers -------------------------------------------

const TransportAddress kAddressOfO(IPv4Address("192.0.2.1"), 4500);
const TransportAddress kAddressOfA(IPv4Address("198.51.100.2"), 4500);
const TransportAddress kAddressOfB(IPv4Address("203.0.113.3"), 4500);

FakeNetwork::Match between(const TransportAddress& from, const TransportAddress& to) {
    return [from, to](const FakeNetwork::Datagram& datagram) { return datagram.from == from && datagram.to == to; };
}

// An orchestrator and two clients A and B that know each other only through it.
class Overlay : public ::testing::Test {
protected:
    void SetUp() override {
        advance(loop, clock, 0s);
        orchestrator = join(Node::Role::Orchestrator, nodeId(0x100), kAddressOfO);
        a = join(Node::Role::Client, nodeId(0x200), kAddressOfA);
        b = join(Node::Role::Client, nodeId(0x300), kAddressOfB);
    }

    void TearDown() override { printLogOnFailure(log); }

    std::unique_ptr<TestNode> join(Node::Role role, const QD::Protocol::NodeId& id, const TransportAddress& address) {
        auto node = std::make_unique<TestNode>(loop, role, id, 0, TestNode::Transport::Fake, TestNode::Endpoint::Test,
                                               address.port);
        network.attach(*node->fakeTransport(), address);
        return node;
    }

    QD::NodeMeta orchestratorMeta() const {
        QD::NodeMeta meta = orchestrator->meta(true, false);
        meta.transport_address = kAddressOfO;
        return meta;
    }

    bool connected(const TestNode& node, const TestNode& other) const {
        return node.stateOf(other.id()) == Peer::State::Connected;
    }
    bool clientsConnected() const { return connected(*a, *b) && connected(*b, *a); }

    // Both clients join the orchestrator, and A opens a session to B through it.
    void connectClients() {
        orchestrator->node().orchestrationClient().publishNodeMeta(
            {{a->id(), a->meta(false, false)}, {b->id(), b->meta(false, false)}});
        for (TestNode* node : {a.get(), b.get()}) {
            const TestNode& other = node == a.get() ? *b : *a;
            QD::NodeMeta meta = other.meta(false, false);
            meta.public_key = {};
            node->node().orchestrationClient().publishNodeMeta({{other.id(), meta}});
            node->node().setOrchestrators({orchestratorMeta()});
        }
        ASSERT_TRUE(network.runUntil(
            loop, clock, [&] { return connected(*a, *orchestrator) && connected(*b, *orchestrator); }, 10s));
        ASSERT_TRUE(a->node().peer(b->id(), false));
        ASSERT_TRUE(network.runUntil(loop, clock, [&] { return clientsConnected(); }, 10s));
    }

    HoldingClock clock;
    QD::EventLoop loop{clock};
    LogCapture log;
    FakeNetwork network;
    std::unique_ptr<TestNode> orchestrator;
    std::unique_ptr<TestNode> a;
    std::unique_ptr<TestNode> b;
};

// A's event loop moves its peer for B to SendingConnect (its local address changed) while its
// packet thread answers a frame of B's, which finds no session any more, with a Connect. The key
// in that Connect must be one that A keeps: B derives its session from it, and A the same one
// from B's answer. A key dropped by the state change after it was sent left both sides in
// KeyVerification with sessions that do not match, for good.
TEST_F(Overlay, ConnectSentWhileTheStateChangesCarriesAKeyThatStays) {
    connectClients();
    b->peer(a->id())->sendKeepAlive(MsgType::KeepAlive, 0, false, TransportAddress());
    const Node::PeerRef peerOfB = a->peer(b->id());
    std::thread eventLoop([&] {
        clock.holdMyNextRead();
        peerOfB->setState(Peer::State::SendingConnect);
    });
    const bool held = clock.waitUntilHeld();
    std::size_t before = 0;
    std::size_t after = 0;
    if (held) {
        before = network.queued(between(kAddressOfA, kAddressOfO));
        network.deliver(between(kAddressOfB, kAddressOfA), 1);
        after = network.queued(between(kAddressOfA, kAddressOfO));
    }
    clock.release();
    eventLoop.join();
    ASSERT_TRUE(held);
    ASSERT_GT(after, before) << "no Connect in answer to B's frame";
    EXPECT_TRUE(network.runUntil(loop, clock, [&] { return clientsConnected(); }, 10s));
}


// Sixteen handshakes of a client that the orchestrator's node never finishes, each with a fresh
// ephemeral key (the client restarted right after its KeyExchange, or its first frame was lost),
// a second apart, all against the same local key pair of the orchestrator's peer. The client's
// next, correct handshake still ends Connected on both sides within seconds; it used to be
// refused for as long as the client kept the orchestrator's peer busy, minutes on end.
TEST_F(Overlay, SixteenAbortedHandshakesDoNotLockTheClientOut) {
    orchestrator->node().orchestrationClient().publishNodeMeta({{a->id(), a->meta(false, false)}});
    // The client as it was before each restart: its identity, a new challenge and ephemeral key.
    WireNode earlier(a->id(), a->identity().signingKey());
    for (int attempt = 0; attempt < 16; ++attempt) {
        SCOPED_TRACE(attempt);
        advance(loop, clock, 1s);
        earlier.ephemeral = QD::Crypto::Secp256R1::generateKeyPair();
        QD::Crypto::randomizeBuffer(earlier.challenge.data(), earlier.challenge.size());
        network.send(kAddressOfA, kAddressOfO, earlier.hello());
        network.deliver(between(kAddressOfA, kAddressOfO));
        std::optional<QD::Protocol::KeyExchangeMsg> answer;
        for (const auto& datagram : network.take(between(kAddressOfO, kAddressOfA))) {
            if (WireNode::header(datagram.bytes).word.get() == 1) {
                answer = WireNode::keyExchangeOf(datagram.bytes);
            }
        }
        ASSERT_TRUE(answer);
        network.send(kAddressOfA, kAddressOfO, earlier.keyExchange(answer->challenge));
        network.deliver(between(kAddressOfA, kAddressOfO));
        // Its answer and first frame find nobody: the client is gone.
        network.take(between(kAddressOfO, kAddressOfA));
        ASSERT_EQ(orchestrator->stateOf(a->id()), Peer::State::SendingKeyExchange);
    }

    a->node().setOrchestrators({orchestratorMeta()});
    EXPECT_TRUE(network.runUntil(
        loop, clock, [&] { return connected(*a, *orchestrator) && connected(*orchestrator, *a); }, 5s));
}


// ---- A real node and scripted ones -------------------------------------------------------------

const TransportAddress kOrchestratorAddress(IPv4Address("192.0.2.9"), 4000);
const TransportAddress kPeerAddress(IPv4Address("198.51.100.7"), 40000);

// A node under test with a recording transport, a scripted orchestrator and a scripted other node
// B, whose id is the greater one: B sends with "dir1" and receives with "dir2".
class Scripted : public ::testing::Test {
protected:
    void TearDown() override { printLogOnFailure(log); }

    FakeTransport& transport() { return *node->fakeTransport(); }

    // The other node's copy of a session from its ephemeral key pair `key` and the node's
    // ephemeral key `nodeKey`.
    WireNode sessionOf(const KeyPair& key, const PublicKey& nodeKey) const {
        WireNode session = peer;
        session.ephemeral = key;
        session.deriveKeys(nodeKey, "dir1", "dir2");
        return session;
    }

    HoldingClock clock;
    QD::EventLoop loop{clock};
    LogCapture log;
    WireNode orchestrator{nodeId(0x90)};
    WireNode peer{nodeId(0x20)};
    std::unique_ptr<TestNode> node;
};

// A client node whose session with its orchestrator is up.
class ScriptedClient : public Scripted {
protected:
    void SetUp() override {
        advance(loop, clock, 0s);
        node = std::make_unique<TestNode>(loop, Node::Role::Client, nodeId(0x10), 0, TestNode::Transport::Fake);
        node->node().setOrchestrators({orchestrator.meta(true, kOrchestratorAddress)});
        ASSERT_TRUE(establishSession(transport(), node->id(), orchestrator, kOrchestratorAddress));
        transport().take();
    }

    // B in the directory, with its registered key or (to be reached through the orchestrator)
    // without one.
    void listPeer(bool withKey) {
        QD::NodeMeta meta = peer.meta(false);
        if (!withKey) {
            meta.public_key = {};
        }
        node->node().orchestrationClient().publishNodeMeta({{peer.id(), meta}});
    }

    // A ConnectRequest from the orchestrator for B with B's ephemeral key `key`.
    void requestFrom(const PublicKey& key) {
        transport().deliver(kOrchestratorAddress,
                            orchestrator.nextFrame(MsgType::ConnectRequest, connectRequest(peer.id(), key, kPeerAddress)));
    }

    // The keys of the Connects in `sent`.
    std::vector<PublicKey> connectKeys(const std::vector<FakeTransport::Datagram>& sent) const {
        std::vector<PublicKey> keys;
        for (const auto& datagram : sent) {
            if (datagram.destination != kOrchestratorAddress) {
                continue;
            }
            const WireNode::Opened frame = orchestrator.open(datagram.bytes);
            if (frame.type == MsgType::Connect) {
                keys.push_back(recordOf<QD::Protocol::ConnectMsg>(frame.payload).ephemeral_key);
            }
        }
        return keys;
    }
};

// The packet thread has derived keys from a ConnectRequest and not yet answered when the event
// loop moves the peer to SendingConnect, which renews its key pair. The answer still names the
// key that derived: B derives its session from the answer, and a fresh key would give it one that
// this node does not have.
TEST_F(ScriptedClient, AnswerCarriesTheKeyThatDerivedWhateverTheStateDoesMeanwhile) {
    listPeer(true);
    ASSERT_TRUE(establishSession(transport(), node->id(), peer, kPeerAddress));
    ASSERT_EQ(node->stateOf(peer.id()), Peer::State::Connected);
    transport().take();
    const Node::PeerRef ref = node->peer(peer.id());
    const Bytes request = orchestrator.nextFrame(
        MsgType::ConnectRequest,
        connectRequest(peer.id(), QD::Crypto::Secp256R1::generateKeyPair().public_key, kPeerAddress));
    std::thread packetThread([&] {
        clock.holdMyNextRead();
        transport().deliver(kOrchestratorAddress, request);
    });
    const bool held = clock.waitUntilHeld();
    std::optional<PublicKey> derivedWith;
    if (held) {
        derivedWith = ref->ephemeralPublicKey();
        ref->setState(Peer::State::SendingConnect);
    }
    clock.release();
    packetThread.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(connectKeys(transport().take()), std::vector<PublicKey>{*derivedWith});
}

// ---- Remote ephemeral keys in every order ------------------------------------------------------

struct KeySequence {
    std::string name;
    std::vector<int> arriving;  // B's ephemeral keys, by number, in the order they reach the node
    int live;                   // the key B holds afterwards, when it is a correct, live peer
    bool liveSpeaksFirst;       // B sends its key once more then; otherwise it only answers
};

void PrintTo(const KeySequence& sequence, std::ostream* out) { *out << sequence.name; }

std::vector<int> keysUpTo(int count, std::vector<int> after = {}) {
    std::vector<int> keys;
    for (int k = 0; k < count; ++k) {
        keys.push_back(k);
    }
    keys.insert(keys.end(), after.begin(), after.end());
    return keys;
}

// A local key pair remembers 16 remote keys.
const KeySequence kSequences[] = {
    {"A", {0}, 0, true},
    {"AThenSilence", {0}, 0, false},
    {"ABA", {0, 1, 0}, 0, true},
    {"ABAWithBLive", {0, 1, 0}, 1, true},
    {"BThenLateA", {1, 0}, 1, true},
    {"ABCDEA", {0, 1, 2, 3, 4, 0}, 0, true},
    {"SeventeenKeys", keysUpTo(17), 16, true},
    {"SixteenKeysThenTheFirst", keysUpTo(16, {0}), 0, true},
    {"FortyKeys", keysUpTo(40), 39, true},
    {"FortyKeysThenTheFifth", keysUpTo(40, {4}), 4, true},
};

std::string sequenceName(const ::testing::TestParamInfo<KeySequence>& info) { return info.param.name; }

std::vector<PublicKey> distinct(const std::vector<PublicKey>& keys) {
    std::vector<PublicKey> once;
    for (const PublicKey& key : keys) {
        if (std::find(once.begin(), once.end(), key) == once.end()) {
            once.push_back(key);
        }
    }
    return once;
}

// A row of keys against a node built by `Fixture`: B's key pairs, everything the node sent, the
// node's own keys as it announced them, and B once it is live.
template <typename Fixture>
class KeySequences : public Fixture, public ::testing::WithParamInterface<KeySequence> {
protected:
    void SetUp() override {
        Fixture::SetUp();
        const KeySequence& row = this->GetParam();
        int count = row.live + 1;
        for (const int key : row.arriving) {
            count = std::max(count, key + 1);
        }
        for (int k = 0; k < count; ++k) {
            keys.push_back(QD::Crypto::Secp256R1::generateKeyPair());
        }
        live = this->peer;
        live.ephemeral = keys[static_cast<std::size_t>(row.live)];
    }

    // Takes what the node sent, and what that makes it send, until it has nothing more to say:
    // bounded, so that messages that keep answering each other cannot hold the test.
    void drain(const std::function<void(const FakeTransport::Datagram&)>& handle) {
        for (int batches = 0; batches < 200; ++batches) {
            const std::vector<FakeTransport::Datagram> batch = this->transport().take();
            if (batch.empty()) {
                return;
            }
            for (const auto& datagram : batch) {
                record.push_back(datagram);
                handle(datagram);
            }
        }
    }

    // B's session from the node's key `nodeKey`, derived once; whether it was new.
    bool liveDerives(const PublicKey& nodeKey) {
        if (liveRemote == nodeKey) {
            return false;
        }
        live.deriveKeys(nodeKey, "dir1", "dir2");
        liveRemote = nodeKey;
        return true;
    }

    // B, live, opens a frame that the node sealed for it and answers a probe directly.
    void atLivePeer(const Bytes& datagram) {
        if (!liveRemote || WireNode::header(datagram).word.get() < QD::Protocol::kFirstCounter) {
            return;
        }
        WireNode::Opened frame;
        try {
            frame = live.open(datagram);
        } catch (const std::exception&) {
            return;
        }
        heard = true;
        if (frame.type == MsgType::KeepAlive) {
            this->transport().deliver(kPeerAddress, live.nextFrame(MsgType::KeepAliveReply, frame.payload));
        }
    }

    // Both properties at once: running the clock a second at a time (`eachSecond` first, then
    // `exchange`), the live B is Connected within seconds; and every frame the node sent opens
    // under exactly one session that keys on the wire derive (the orchestrator's, when given),
    // with no key and counter sealing two frames: two different ones break the cipher, the same
    // one twice means that a pair of ephemeral keys derived twice.
    void expectConnectedAndSealedOnce(const std::function<void()>& eachSecond, const std::function<void()>& exchange,
                                      const WireNode* orchestratorSession) {
        int seconds = 0;
        for (exchange(); this->node->stateOf(this->peer.id()) != Peer::State::Connected && seconds < 10; ++seconds) {
            advance(this->loop, this->clock, 1s);
            eachSecond();
            exchange();
        }
        EXPECT_EQ(this->node->stateOf(this->peer.id()), Peer::State::Connected);
        EXPECT_LE(seconds, 5);

        SealLedger ledger;
        if (orchestratorSession != nullptr) {
            ledger.addSession(*orchestratorSession);
        }
        for (const PublicKey& nodeKey : distinct(announced)) {
            for (const KeyPair& key : keys) {
                ledger.addSession(this->sessionOf(key, nodeKey));
            }
        }
        ledger.file(record);
        EXPECT_EQ(ledger.reuses, std::vector<std::string>{});
        EXPECT_EQ(ledger.repeats, std::vector<std::string>{}) << "a pair of ephemeral keys derived twice";
        EXPECT_EQ(ledger.unopened, 0u);
    }

    std::vector<KeyPair> keys;
    std::vector<FakeTransport::Datagram> record;
    std::vector<PublicKey> announced;
    WireNode live{nodeId(0)};
    std::optional<PublicKey> liveRemote;
    bool heard = false;
};

// B's ConnectRequests reach a client node through the orchestrator in the order of the row; then
// B, a correct peer holding its live key, answers the node's Connects and probes.
using MediatedSequences = KeySequences<ScriptedClient>;

TEST_P(MediatedSequences, LivePeerConnectsAndNoKeyAndCounterSealsTwice) {
    const KeySequence& row = GetParam();
    bool livePhase = false;
    const auto exchange = [&] {
        drain([&](const FakeTransport::Datagram& datagram) {
            if (datagram.destination == kPeerAddress) {
                atLivePeer(datagram.bytes);
                return;
            }
            WireNode::Opened frame;
            try {
                frame = orchestrator.open(datagram.bytes);
            } catch (const std::exception&) {
                return;
            }
            if (frame.type == MsgType::RelayTo) {
                atLivePeer(Bytes(frame.payload.begin() + sizeof(QD::Protocol::NodeId), frame.payload.end()));
            } else if (frame.type == MsgType::Connect) {
                const PublicKey key = recordOf<QD::Protocol::ConnectMsg>(frame.payload).ephemeral_key;
                announced.push_back(key);
                // B answers as a peer in KeyVerification does, until it hears from the node.
                if (livePhase && (liveDerives(key) || !heard)) {
                    requestFrom(live.ephemeral.public_key);
                }
            }
        });
    };

    listPeer(false);
    ASSERT_TRUE(node->node().peer(peer.id(), false));
    exchange();
    for (const int key : row.arriving) {
        requestFrom(keys[static_cast<std::size_t>(key)].public_key);
        exchange();
    }
    livePhase = true;
    if (row.liveSpeaksFirst) {
        requestFrom(live.ephemeral.public_key);
    }
    expectConnectedAndSealedOnce([] {}, exchange, &orchestrator);
}

INSTANTIATE_TEST_SUITE_P(Keys, MediatedSequences, ::testing::ValuesIn(kSequences), sequenceName);

// A node of the orchestrator role, which B, a client, reaches with the signed handshake.
class ScriptedOrchestrator : public Scripted {
protected:
    void SetUp() override {
        advance(loop, clock, 0s);
        node = std::make_unique<TestNode>(loop, Node::Role::Orchestrator, nodeId(0x10), 0, TestNode::Transport::Fake);
        node->node().orchestrationClient().publishNodeMeta({{peer.id(), peer.meta(false)}});
    }
};

// The same on the signed road: B sends a KeyExchange for each key of the row; then B, live,
// derives from the node's last KeyExchange, sends its own and its first frame, and answers what
// the node sends.
using SignedSequences = KeySequences<ScriptedOrchestrator>;

TEST_P(SignedSequences, LivePeerConnectsAndNoKeyAndCounterSealsTwice) {
    const KeySequence& row = GetParam();
    bool livePhase = false;
    QD::Protocol::Challenge nodeChallenge{};
    const auto exchange = [&] {
        drain([&](const FakeTransport::Datagram& datagram) {
            if (WireNode::header(datagram.bytes).word.get() != 1) {
                atLivePeer(datagram.bytes);
                return;
            }
            const QD::Protocol::KeyExchangeMsg keyExchange = WireNode::keyExchangeOf(datagram.bytes);
            announced.push_back(keyExchange.ephemeral_key);
            nodeChallenge = keyExchange.challenge;
            if (livePhase) {
                liveDerives(keyExchange.ephemeral_key);
                // Every verified KeyExchange is followed by a frame of the session.
                transport().deliver(kPeerAddress, live.nextFrame(MsgType::KeepAlive, keepAlivePayload(0)));
            }
        });
    };

    transport().deliver(kPeerAddress, peer.hello());
    exchange();
    ASSERT_EQ(announced.size(), 1u);
    for (const int key : row.arriving) {
        WireNode earlier = peer;
        earlier.ephemeral = keys[static_cast<std::size_t>(key)];
        transport().deliver(kPeerAddress, earlier.keyExchange(nodeChallenge));
        exchange();
    }
    livePhase = true;
    liveDerives(announced.back());
    if (row.liveSpeaksFirst) {
        transport().deliver(kPeerAddress, live.keyExchange(nodeChallenge));
        transport().deliver(kPeerAddress, live.nextFrame(MsgType::KeepAlive, keepAlivePayload(0)));
    }
    // B's own handshake timer repeats its KeyExchange until it hears from the node.
    const auto repeat = [&] {
        if (row.liveSpeaksFirst && !heard) {
            transport().deliver(kPeerAddress, live.keyExchange(nodeChallenge));
        }
    };
    expectConnectedAndSealedOnce(repeat, exchange, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Keys, SignedSequences, ::testing::ValuesIn(kSequences), sequenceName);

}  // namespace
