// Three nodes in one process on loopback: an orchestrator and two clients A and B, each behind a
// public address of a relay that the test controls. A and B know each other only through the
// orchestrator: they talk relayed while their direct path is blocked, move to a direct session
// once it opens, and deliver data once each however the network duplicates, replays, reorders or
// corrupts it.

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qd/systemclock.h"
#include "testkit/extensions.h"
#include "testkit/logcapture.h"
#include "testkit/testnode.h"
#include "testkit/udprelay.h"

namespace {

using namespace std::chrono_literals;
using namespace QD::Testkit;
using QD::IPv4Address;
using QD::Node;
using QD::Peer;
using QD::Protocol::MsgType;

constexpr std::size_t kO = 0, kA = 1, kB = 2;
const IPv4Address kAddressOfA("10.1.0.2");
const IPv4Address kAddressOfB("10.1.0.3");

class ThreeNodes : public ::testing::Test {
protected:
    void SetUp() override {
        orchestrator = std::make_unique<TestNode>(loop, Node::Role::Orchestrator, nodeId(0x100), 0);
        a = std::make_unique<TestNode>(loop, Node::Role::Client, nodeId(0x200), 2);
        b = std::make_unique<TestNode>(loop, Node::Role::Client, nodeId(0x300), 1);
        relay = std::make_unique<UDPRelay>(std::vector<std::uint16_t>{
            orchestrator->address().port, a->address().port, b->address().port});

        // The orchestrator knows both keys; the clients know of each other, but no key.
        orchestrator->node().orchestrationClient().publishNodeMeta(
            {{a->id(), a->meta(false, false)}, {b->id(), b->meta(false, false)}});
        for (TestNode* node : {a.get(), b.get()}) {
            TestNode* other = node == a.get() ? b.get() : a.get();
            QD::NodeMeta meta = other->meta(false, false);
            meta.public_key = {};
            node->node().orchestrationClient().publishNodeMeta({{other->id(), meta}});
            node->node().orchestrationClient().publishEndpointNodes({{kAddressOfA, a->id()}, {kAddressOfB, b->id()}});
            QD::NodeMeta orchestratorMeta = orchestrator->meta(true, false);
            orchestratorMeta.transport_address = relay->publicAddress(kO);
            node->node().setOrchestrators({orchestratorMeta});
        }
        a->endpoint().addOwnAddress(kAddressOfA);
        b->endpoint().addOwnAddress(kAddressOfB);
        allowTo(a->node().connTracker(), {kAddressOfA});
        allowTo(b->node().connTracker(), {kAddressOfB});

        orchestrator->start();
        a->start();
        b->start();
        ASSERT_TRUE(runUntil(loop, [&] {
            return a->stateOf(orchestrator->id()) == Peer::State::Connected &&
                   b->stateOf(orchestrator->id()) == Peer::State::Connected;
        }));
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const LogCapture::Line& line : log.lines()) {
                std::cout << line.priority << ": " << line.message << "\n";
            }
        }
        // The nodes first: their threads must not send into a relay that is gone.
        orchestrator.reset();
        a.reset();
        b.reset();
        relay.reset();
    }

    void blockDirectPath(bool blocked) {
        relay->setRule([blocked](const UDPRelay::Datagram& datagram) {
            const bool direct = (datagram.from == kA && datagram.to == kB) || (datagram.from == kB && datagram.to == kA);
            return blocked && direct ? std::vector<Bytes>{} : std::vector<Bytes>{datagram.bytes};
        });
    }

    // Sends a packet from A to B whose payload bytes are all `mark`.
    void sendToB(std::uint8_t mark) {
        Bytes packet = udpPacket(kAddressOfA, kAddressOfB, 200, mark);
        a->node().send(b->id(), MsgType::Data, QD::PacketBuffer(packet.data(), packet.size(), [](std::uint8_t*) {}));
    }

    // How often B wrote each mark to its tunnel.
    std::map<std::uint8_t, int> writtenAtB() const {
        std::map<std::uint8_t, int> marks;
        for (const Bytes& packet : b->tun().written()) {
            ++marks[packet.back()];
        }
        return marks;
    }

    QD::SystemClock clock;
    QD::EventLoop loop{clock};
    LogCapture log;
    std::unique_ptr<UDPRelay> relay;
    std::unique_ptr<TestNode> orchestrator;
    std::unique_ptr<TestNode> a;
    std::unique_ptr<TestNode> b;
};

TEST_F(ThreeNodes, RelayedWhileTheDirectPathIsBlockedThenConnected) {
    blockDirectPath(true);
    sendToB(1);  // waits in A's queue until a session exists
    ASSERT_TRUE(runUntil(loop, [&] { return writtenAtB()[1] == 1; }));
    EXPECT_EQ(a->stateOf(b->id()), Peer::State::Relaying);
    EXPECT_EQ(b->stateOf(a->id()), Peer::State::Relaying);
    EXPECT_EQ(a->peer(b->id())->transportAddress(), relay->publicAddress(kB));
    EXPECT_EQ(b->peer(a->id())->transportAddress(), relay->publicAddress(kA));

    // A few seconds of direct probes that get nowhere change nothing; data still flows.
    runUntil(loop, [] { return false; }, 2500ms);
    EXPECT_EQ(a->stateOf(b->id()), Peer::State::Relaying);
    sendToB(2);
    ASSERT_TRUE(runUntil(loop, [&] { return writtenAtB()[2] == 1; }));
    EXPECT_EQ(relay->passed(kA, kB), 0u);
    EXPECT_GT(relay->passed(kA, kO), 0u);

    blockDirectPath(false);
    ASSERT_TRUE(runUntil(loop, [&] {
        return a->stateOf(b->id()) == Peer::State::Connected && b->stateOf(a->id()) == Peer::State::Connected;
    }));
    // Connected, data takes the direct road: with the one through the orchestrator closed, it
    // still arrives.
    relay->setRule([](const UDPRelay::Datagram& datagram) {
        const bool toOrchestrator = datagram.from == kA && datagram.to == kO;
        return toOrchestrator ? std::vector<Bytes>{} : std::vector<Bytes>{datagram.bytes};
    });
    const std::size_t directBefore = relay->passed(kA, kB);
    sendToB(3);
    ASSERT_TRUE(runUntil(loop, [&] { return writtenAtB()[3] == 1; }));
    EXPECT_GT(relay->passed(kA, kB), directBefore);
}

// One side of a session starts over with fresh ephemeral keys, as after a restart, while the other
// still holds the old session: the signed handshake with the orchestrator and the one mediated
// between the clients both run again and end with working sessions on both sides.
TEST_F(ThreeNodes, PeersThatStartOverHandshakeAgainDirectAndRelayed) {
    // Direct: A's peer for the orchestrator starts over with a Hello.
    a->node().removePeer(orchestrator->id());
    QD::NodeMeta orchestratorMeta = orchestrator->meta(true, false);
    orchestratorMeta.transport_address = relay->publicAddress(kO);
    a->node().setOrchestrators({orchestratorMeta});
    // A's new peer is Connected only on a frame under the orchestrator's new keys, and the
    // orchestrator's peer, which left Connected with its new keys, only on one of A's.
    ASSERT_TRUE(runUntil(loop, [&] {
        return a->stateOf(orchestrator->id()) == Peer::State::Connected &&
               orchestrator->stateOf(a->id()) == Peer::State::Connected;
    }));

    // Relayed: B's peer for A starts over while A keeps its relayed session.
    blockDirectPath(true);
    sendToB(1);
    ASSERT_TRUE(runUntil(loop, [&] { return writtenAtB()[1] == 1; }));
    ASSERT_EQ(a->stateOf(b->id()), Peer::State::Relaying);
    b->node().removePeer(a->id());
    sendToB(2);  // under the old keys: B's new peer asks for a session instead
    ASSERT_TRUE(runUntil(loop, [&] {
        return a->stateOf(b->id()) == Peer::State::Relaying && b->stateOf(a->id()) == Peer::State::Relaying;
    }));
    sendToB(3);
    ASSERT_TRUE(runUntil(loop, [&] { return writtenAtB()[3] == 1; }));

    blockDirectPath(false);
    ASSERT_TRUE(runUntil(loop, [&] {
        return a->stateOf(b->id()) == Peer::State::Connected && b->stateOf(a->id()) == Peer::State::Connected;
    }));
    sendToB(4);
    ASSERT_TRUE(runUntil(loop, [&] { return writtenAtB()[4] == 1; }));
}

TEST_F(ThreeNodes, DuplicatedReplayedReorderedAndCorruptedDataIsDeliveredOnce) {
    blockDirectPath(false);
    sendToB(0);
    ASSERT_TRUE(runUntil(loop, [&] {
        return a->stateOf(b->id()) == Peer::State::Connected && b->stateOf(a->id()) == Peer::State::Connected;
    }));

    // From now on every datagram from A to B is held back until the next one arrives, and then
    // both go on in swapped order, each twice, after a corrupted copy of the newer one and
    // followed by a replay of the first one.
    std::optional<Bytes> held;  // the relay's mutex
    std::vector<Bytes> history;  // the relay's mutex
    std::atomic<int> seen{0};
    relay->setRule([&](const UDPRelay::Datagram& datagram) -> std::vector<Bytes> {
        if (datagram.from != kA || datagram.to != kB) {
            return {datagram.bytes};
        }
        ++seen;
        history.push_back(datagram.bytes);
        if (!held) {
            held = datagram.bytes;
            return {};
        }
        Bytes corrupted = datagram.bytes;
        corrupted[corrupted.size() / 2] ^= 0x20;
        std::vector<Bytes> out{corrupted, datagram.bytes, *held, datagram.bytes, *held, history.front()};
        held.reset();
        return out;
    });
    constexpr std::uint8_t kPackets = 20;
    for (std::uint8_t mark = 10; mark < 10 + kPackets; ++mark) {
        sendToB(mark);
    }
    ASSERT_TRUE(runUntil(loop, [&] { return seen.load() >= kPackets; }));
    relay->setRule(nullptr);  // the old rule runs no more: what it holds is ours
    if (held) {
        relay->inject(kA, kB, *held);
    }
    ASSERT_TRUE(runUntil(loop, [&] {
        const auto marks = writtenAtB();
        for (std::uint8_t mark = 10; mark < 10 + kPackets; ++mark) {
            if (marks.count(mark) == 0) {
                return false;
            }
        }
        return true;
    }));
    runUntil(loop, [] { return false; }, 300ms);
    const auto marks = writtenAtB();
    for (std::uint8_t mark = 10; mark < 10 + kPackets; ++mark) {
        EXPECT_EQ(marks.at(mark), 1) << int(mark);
    }
    EXPECT_EQ(marks.at(0), 1);
    EXPECT_TRUE(log.contains("Warning", "Failed to verify decrypted message"));
}

// An orchestrator that sees the same user sign in again elsewhere ends the older session: its
// signed HandshakeError reaches the client's packet thread and ends the client on the event loop.
TEST_F(ThreeNodes, NewerSignInElsewhereEndsTheOlderClient) {
    // A second device of A's user: the same node id, a session key of its own, and an extension
    // that the same registered key signed later.
    TestNode newer(loop, Node::Role::Client, a->id(), 0);
    newer.identity().setExtensionBytes(
        2, makeAppExtension({newer.identity().signingKey().public_key, a->identity().registrationKeyPair().private_key},
                            unixSeconds() + 100));
    newer.node().setOrchestrators({orchestrator->meta(true, true)});
    newer.start();
    ASSERT_TRUE(runUntil(loop, [&] { return newer.stateOf(orchestrator->id()) == Peer::State::Connected; }));

    // The orchestrator answers at most one HandshakeError a second after its last handshake
    // message: let its coarse clock move on.
    const auto since = loop.coarseNow();
    ASSERT_TRUE(runUntil(loop, [&] { return loop.coarseNow() >= since + 2s; }));
    // The older device restarts its handshake, as after a long silence.
    a->peer(orchestrator->id())->setState(Peer::State::SendingHello);
    try {
        runUntil(loop, [] { return false; });
        FAIL() << "the older client was not ended";
    } catch (const QD::Log::CriticalError& error) {
        EXPECT_EQ(error.message, Peer::kSessionReplacedText);
    }
    EXPECT_TRUE(log.contains("Critical", Peer::kSessionReplacedText));
}

}  // namespace
