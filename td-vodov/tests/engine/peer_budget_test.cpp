// The work that other nodes' handshake messages make a node do, and where its answers go: a
// member that floods handshakes with fresh ephemeral keys gets a few derivations, new key pairs
// and signed answers a second, never one each; datagrams that nothing authenticates get no answer
// or one on a budget of their own, never take a turn of the peer's own handshake schedule, and
// many of them in many peers' names from one spoofed address get that address a few answers in
// all. Every frame that the node seals meanwhile is filed in the ledger: no key and counter seal
// two frames.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

const TransportAddress kMemberAddress(IPv4Address("198.51.100.7"), 40000);
const TransportAddress kOrchestratorAddress(IPv4Address("192.0.2.9"), 4000);
const TransportAddress kPeerAddress(IPv4Address("203.0.113.3"), 4500);
const TransportAddress kStrangerAddress(IPv4Address("203.0.113.66"), 6666);

std::uint64_t wordOf(const Bytes& datagram) { return WireNode::header(datagram).word.get(); }

std::vector<PublicKey> distinct(const std::vector<PublicKey>& keys) {
    std::vector<PublicKey> once;
    for (const PublicKey& key : keys) {
        if (std::find(once.begin(), once.end(), key) == once.end()) {
            once.push_back(key);
        }
    }
    return once;
}

class Budgets : public ::testing::Test {
protected:
    void SetUp() override { advance(loop, clock, 0s); }

    void TearDown() override {
        if (HasFailure()) {
            for (const LogCapture::Line& line : log.lines()) {
                std::cout << line.priority << ": " << line.message << "\n";
            }
        }
    }

    FakeTransport& transport() { return *node->fakeTransport(); }

    // Everything the node sends is kept here, for the ledger.
    std::vector<FakeTransport::Datagram> take() {
        std::vector<FakeTransport::Datagram> sent = transport().take();
        record.insert(record.end(), sent.begin(), sent.end());
        return sent;
    }

    void expectSealedOnce(SealLedger& ledger) {
        ledger.file(record);
        EXPECT_EQ(ledger.reuses, std::vector<std::string>{});
        EXPECT_EQ(ledger.repeats, std::vector<std::string>{}) << "a pair of ephemeral keys derived twice";
        EXPECT_EQ(ledger.unopened, 0u);
    }

    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    LogCapture log;
    std::unique_ptr<TestNode> node;
    std::vector<FakeTransport::Datagram> record;
};

constexpr int kFloodSeconds = 3;
constexpr int kPerSecond = 200;
// What the budgets allow in kFloodSeconds: the burst, then the rate for each second after the first.
constexpr std::size_t kMaxDerivations = Peer::kDerivationBurst + (kFloodSeconds - 1) * Peer::kDerivationsPerSecond;
constexpr std::size_t kMaxRenewals = Peer::kRenewalBurst + (kFloodSeconds - 1) * Peer::kRenewalsPerSecond;

// A member (its KeyExchanges are validly signed) sends 200 KeyExchanges a second for three
// seconds, each with a fresh ephemeral key and the node's current challenge. The node derives
// within its budget, makes new key pairs within theirs and signs few answers; the excess is
// dropped, not kept for later. A second after the flood the member's next KeyExchange derives and
// its session comes up.
TEST_F(Budgets, FreshKeyExchangesOfAMemberDeriveWithinTheBudget) {
    node = std::make_unique<TestNode>(loop, Node::Role::Orchestrator, nodeId(0x10), 0, TestNode::Transport::Fake);
    WireNode member(nodeId(0x20));
    node->node().orchestrationClient().publishNodeMeta({{member.id(), member.meta(false)}});
    transport().deliver(kMemberAddress, member.hello());
    std::vector<FakeTransport::Datagram> sent = take();
    ASSERT_EQ(sent.size(), 1u);
    const QD::Protocol::Challenge nodeChallenge = WireNode::keyExchangeOf(sent[0].bytes).challenge;
    // The node's ephemeral keys as its KeyExchanges named them, and the member's keys that derived.
    std::vector<PublicKey> announced{WireNode::keyExchangeOf(sent[0].bytes).ephemeral_key};
    std::vector<KeyPair> derivedWith;
    std::size_t keyExchanges = 1;
    const auto note = [&](const std::vector<FakeTransport::Datagram>& datagrams) {
        for (const auto& datagram : datagrams) {
            if (wordOf(datagram.bytes) == 1) {
                ++keyExchanges;
                announced.push_back(WireNode::keyExchangeOf(datagram.bytes).ephemeral_key);
            }
        }
    };

    for (int second = 0; second < kFloodSeconds; ++second) {
        for (int i = 0; i < kPerSecond; ++i) {
            WireNode fresh = member;
            fresh.ephemeral = QD::Crypto::Secp256R1::generateKeyPair();
            transport().deliver(kMemberAddress, fresh.keyExchange(nodeChallenge));
            sent = take();
            note(sent);
            // Each KeyExchange that derives is followed by the session's first KeepAlive.
            if (std::any_of(sent.begin(), sent.end(), [](const auto& d) { return wordOf(d.bytes) >= 16; })) {
                derivedWith.push_back(fresh.ephemeral);
            }
        }
        advance(loop, clock, 1s);
        note(take());
    }
    EXPECT_GE(derivedWith.size(), std::size_t{Peer::kDerivationBurst});
    EXPECT_LE(derivedWith.size(), kMaxDerivations);
    EXPECT_LE(distinct(announced).size() - 1, kMaxRenewals) << "new key pairs";
    // The answer to the Hello, a paced one in each second (the last one's after the flood), and
    // one answer for each new pair.
    EXPECT_LE(keyExchanges, 1 + (kFloodSeconds + 1) + kMaxRenewals) << "signed KeyExchanges";

    // The member, live again, derives with the key that the node names last.
    WireNode live = member;
    live.ephemeral = QD::Crypto::Secp256R1::generateKeyPair();
    transport().deliver(kMemberAddress, live.keyExchange(nodeChallenge));
    sent = take();
    note(sent);
    ASSERT_FALSE(sent.empty());
    ASSERT_GE(wordOf(sent.back().bytes), 16u) << "the live member's KeyExchange was dropped";
    derivedWith.push_back(live.ephemeral);
    live.deriveKeys(announced.back(), "dir1", "dir2");  // 0x20 > 0x10: the member sends with "dir1"
    const WireNode::Opened probe = live.open(sent.back().bytes);
    transport().deliver(kMemberAddress, live.nextFrame(MsgType::KeepAliveReply, probe.payload));
    take();
    EXPECT_EQ(node->stateOf(member.id()), Peer::State::Connected);

    SealLedger ledger;
    for (const PublicKey& nodeKey : distinct(announced)) {
        for (const KeyPair& key : derivedWith) {
            WireNode session = member;
            session.ephemeral = key;
            session.deriveKeys(nodeKey, "dir1", "dir2");
            ledger.addSession(session);
        }
    }
    expectSealedOnce(ledger);
}

// The same on the mediated road: the orchestrator passes on 200 ConnectRequests a second for
// another node, each with a fresh ephemeral key. The client node derives within its budget and
// answers with few Connects; it used to answer every one, and every sixteenth with a new key pair.
TEST_F(Budgets, FreshConnectRequestsDeriveWithinTheBudget) {
    node = std::make_unique<TestNode>(loop, Node::Role::Client, nodeId(0x10), 0, TestNode::Transport::Fake);
    WireNode orchestrator(nodeId(0x90));
    WireNode peer(nodeId(0x20));
    node->node().setOrchestrators({orchestrator.meta(true, kOrchestratorAddress)});
    ASSERT_TRUE(establishSession(transport(), node->id(), orchestrator, kOrchestratorAddress));
    QD::NodeMeta meta = peer.meta(false);
    meta.public_key = {};
    node->node().orchestrationClient().publishNodeMeta({{peer.id(), meta}});
    ASSERT_TRUE(node->node().peer(peer.id(), false));

    std::vector<PublicKey> connectKeys;  // the node's ephemeral keys as its Connects named them
    std::vector<KeyPair> derivedWith;
    const auto connectsIn = [&](const std::vector<FakeTransport::Datagram>& sent) {
        std::size_t connects = 0;
        for (const auto& datagram : sent) {
            if (datagram.destination != kOrchestratorAddress || wordOf(datagram.bytes) < 16) {
                continue;
            }
            const WireNode::Opened frame = orchestrator.open(datagram.bytes);
            if (frame.type == MsgType::Connect) {
                connectKeys.push_back(recordOf<QD::Protocol::ConnectMsg>(frame.payload).ephemeral_key);
                ++connects;
            }
        }
        return connects;
    };
    connectsIn(take());
    ASSERT_EQ(connectKeys.size(), 1u);
    std::size_t answers = 0;
    for (int second = 0; second < kFloodSeconds; ++second) {
        for (int i = 0; i < kPerSecond; ++i) {
            const KeyPair key = QD::Crypto::Secp256R1::generateKeyPair();
            QD::Protocol::ConnectRequestMsg request{};
            request.requester = peer.id();
            request.ephemeral_key = key.public_key;
            request.address.set(kPeerAddress);
            transport().deliver(kOrchestratorAddress,
                                orchestrator.nextFrame(MsgType::ConnectRequest, bytesOf(request)));
            const std::vector<FakeTransport::Datagram> sent = take();
            answers += connectsIn(sent);
            // A request that derives is followed by a direct probe of the address it names.
            if (std::any_of(sent.begin(), sent.end(), [](const auto& d) { return d.destination == kPeerAddress; })) {
                derivedWith.push_back(key);
            }
        }
        advance(loop, clock, 1s);
        answers += connectsIn(take());
    }
    EXPECT_GE(derivedWith.size(), std::size_t{Peer::kDerivationBurst});
    EXPECT_LE(derivedWith.size(), kMaxDerivations);
    // One answer for each derivation at most, and a paced one in each second (the last one's
    // after the flood).
    EXPECT_LE(answers, kMaxDerivations + kFloodSeconds + 1) << "Connects";
    EXPECT_LE(distinct(connectKeys).size() - 1, kMaxRenewals) << "new key pairs";

    SealLedger ledger;
    ledger.addSession(orchestrator);
    for (const PublicKey& nodeKey : distinct(connectKeys)) {
        for (const KeyPair& key : derivedWith) {
            WireNode session = peer;
            session.ephemeral = key;
            session.deriveKeys(nodeKey, "dir1", "dir2");  // 0x20 > 0x10
            ledger.addSession(session);
        }
    }
    expectSealedOnce(ledger);
}

// A KeyExchange-shaped datagram in the orchestrator's name, from a stranger's address, with a
// challenge that is not the client's: ten a second for 100 s while the client's peer for the
// orchestrator sends its Hellos, which nobody answers. A forged one gets no answer at all; a
// genuine one of the orchestrator's, played again, gets a few answers in all. Neither moves the
// client's own Hellos off their schedule (60 at 1 s, then 2, 4, 8, 16 s apart).
TEST_F(Budgets, StaleKeyExchangesAreNoReflectorAndLeaveTheScheduleAlone) {
    struct Case {
        const char* name;
        bool genuine;  // signed by the orchestrator, else random bytes
        std::size_t maxAnswers;
    };
    const Case cases[] = {
        {"forged", false, 0},
        {"genuine, played again", true, Peer::kAnswerBurst + 99 * Peer::kAnswersPerSecond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record.clear();
        node = std::make_unique<TestNode>(loop, Node::Role::Client, nodeId(0x10), 0, TestNode::Transport::Fake);
        WireNode orchestrator(nodeId(0x90));
        node->node().setOrchestrators({orchestrator.meta(true, kOrchestratorAddress)});
        QD::Protocol::Challenge stale;
        QD::Crypto::randomizeBuffer(stale.data(), stale.size());
        Bytes datagram = orchestrator.keyExchange(stale);
        if (!c.genuine) {
            QD::Crypto::randomizeBuffer(datagram.data() + QD::Protocol::kHeaderSize,
                                        datagram.size() - QD::Protocol::kHeaderSize);
        }

        std::vector<int> hellos;
        std::size_t answers = 0;
        for (int second = 0; second < 100; ++second) {
            advance(loop, clock, second == 0 ? 0s : 1s);
            for (int i = 0; i < 10; ++i) {
                transport().deliver(kStrangerAddress, datagram);
            }
            for (const auto& sent : take()) {
                if (sent.destination == kStrangerAddress) {
                    ++answers;
                    continue;
                }
                ASSERT_EQ(wordOf(sent.bytes), 0u);
                hellos.push_back(second);
            }
        }
        std::vector<int> expected;
        for (int second = 0; second <= 60; ++second) {
            expected.push_back(second);
        }
        for (const int second : {62, 66, 74, 90}) {
            expected.push_back(second);
        }
        EXPECT_EQ(hellos, expected);
        EXPECT_LE(answers, c.maxAnswers);
        EXPECT_EQ(node->stateOf(orchestrator.id()), Peer::State::SendingHello);
        node.reset();
    }
}

// Frames without a session at an orchestrator are answered with a Hello to their source, which
// tells a client that still has a session to start over. Frames that anybody can send: from one
// spoofed address in the names of twenty clients, ten rounds a second, or in one client's name
// from twenty addresses. The address, and the client, get a few Hellos in all; and the client's
// own Hello, from its own address in the middle of it all, is answered at once.
TEST_F(Budgets, FramesWithoutASessionGetFewAnswersPerAddressAndPerPeer) {
    struct Case {
        const char* name;
        bool manyClients;  // else one client from many addresses
        std::size_t maxHellos;
    };
    const Case cases[] = {
        {"twenty clients, one address", true, Node::kSourceAnswerBurst + 2 * Node::kSourceAnswersPerSecond},
        {"one client, twenty addresses", false,
         Peer::kUnauthenticatedAnswerBurst + 2 * Peer::kUnauthenticatedAnswersPerSecond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node = std::make_unique<TestNode>(loop, Node::Role::Orchestrator, nodeId(0x10), 0, TestNode::Transport::Fake);
        std::vector<WireNode> clients;
        QD::OrchestrationClient::NodeMetaMap directory;
        for (std::uint64_t n = 0; n < 20; ++n) {
            clients.emplace_back(nodeId(0x1000 + n));
            directory.emplace(clients.back().id(), clients.back().meta(false));
        }
        node->node().orchestrationClient().publishNodeMeta(directory);
        // A frame of no session, in a client's name.
        const auto frameOf = [](const WireNode& client) {
            WireNode stranger(client.id());
            return stranger.frame(16, MsgType::KeepAlive, keepAlivePayload(65));
        };
        const auto sourceOf = [](std::size_t n) {
            return TransportAddress(IPv4Address("203.0.113.66"), static_cast<std::uint16_t>(6000 + n));
        };

        std::size_t hellos = 0;
        bool ownHelloAnswered = false;
        for (int second = 0; second < 3; ++second) {
            advance(loop, clock, second == 0 ? 0s : 1s);
            for (int round = 0; round < 10; ++round) {
                for (std::size_t n = 0; n < 20; ++n) {
                    if (c.manyClients) {
                        transport().deliver(kStrangerAddress, frameOf(clients[n]));
                    } else {
                        transport().deliver(sourceOf(n), frameOf(clients[0]));
                    }
                }
                if (second == 1 && round == 5) {
                    transport().deliver(kMemberAddress, clients[0].hello());
                }
                for (const auto& sent : transport().take()) {
                    if (sent.destination == kMemberAddress) {
                        ownHelloAnswered = wordOf(sent.bytes) == 1;
                    } else {
                        EXPECT_EQ(wordOf(sent.bytes), 0u);
                        ++hellos;
                    }
                }
            }
        }
        EXPECT_GT(hellos, 0u);
        EXPECT_LE(hellos, c.maxHellos);
        EXPECT_TRUE(ownHelloAnswered);
        node.reset();
    }
}

}  // namespace
