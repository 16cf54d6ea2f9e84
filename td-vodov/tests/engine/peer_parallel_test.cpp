// One peer's frames sealed and opened on several threads at once while its session keys change:
// threads send Data to the peer, other threads open the peer's KeepAlive requests (each delivered
// by every one of them, after forged copies), and the scripted peer re-keys the session again and
// again in the middle of it. Every frame the node sends is filed in the ledger under the key that
// seals it: no key and counter seal two frames, and under each key the frames leave in counter
// order. Every request is accepted exactly once (one reply each), whatever was forged before it
// and however many threads opened it at the same time.

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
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

const TransportAddress kWireAddress(QD::IPv4Address("192.0.2.8"), 41000);

// A frame whose tag no longer matches.
Bytes forged(Bytes frame) {
    frame.back() ^= 0x5a;
    return frame;
}

TEST(PeerParallel, FramesOfOnePeerSealedAndOpenedOnManyThreadsWhileKeysChange) {
    QD::Test::ManualClock clock;
    QD::EventLoop loop(clock);
    advance(loop, clock, 0s);
    LogCapture log;
    TestNode node(loop, Node::Role::Orchestrator, nodeId(1), 0, TestNode::Transport::Fake);
    FakeTransport& transport = *node.fakeTransport();
    WireNode wire(nodeId(2));  // the greater id: it sends with "dir1"
    node.node().orchestrationClient().publishNodeMeta({{wire.id(), wire.meta(false)}});
    ASSERT_TRUE(establishSession(transport, node.id(), wire, kWireAddress));
    std::vector<FakeTransport::Datagram> record = transport.take();  // everything the node sent, in order
    const Node::PeerRef peer = node.peer(wire.id());
    ASSERT_TRUE(peer);

    constexpr int kSenders = 3;
    constexpr int kOpeners = 3;
    constexpr int kRounds = 48;
    constexpr int kFramesPerRound = 32;  // fewer than the window, so no reordering in a round is too old
    constexpr int kRoundsPerKey = 3;
    constexpr int kMaxDataPerSender = 3000;

    // Each key generation as the wire holds it, to open what the node sealed under it.
    std::vector<WireNode> generations{wire};

    std::atomic<bool> stop{false};
    std::vector<int> sentData(kSenders, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kSenders; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kMaxDataPerSender && !stop.load(); ++i) {
                Bytes payload(40, 0);
                payload[0] = static_cast<std::uint8_t>(t);
                payload[1] = static_cast<std::uint8_t>(i >> 8);
                payload[2] = static_cast<std::uint8_t>(i);
                peer->send(MsgType::Data, QD::PacketBuffer(payload.data(), payload.size(), [](std::uint8_t*) {}),
                           false, TransportAddress());
                sentData[t] = i + 1;
                if (i % 16 == 15) {
                    std::this_thread::sleep_for(50us);
                }
            }
        });
    }

    // A round: every opener delivers the forged copies of the round's requests, and after a
    // barrier the genuine ones, all in the same shuffled order, so the copies of one request meet
    // on several threads at once.
    std::barrier sync(kOpeners + 1);
    std::vector<Bytes> roundFrames;
    std::vector<Bytes> roundForged;
    for (int t = 0; t < kOpeners; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                sync.arrive_and_wait();  // the round's frames are ready
                for (const Bytes& frame : roundForged) {
                    transport.deliver(kWireAddress, frame);
                }
                sync.arrive_and_wait();
                for (const Bytes& frame : roundFrames) {
                    transport.deliver(kWireAddress, frame);
                }
                sync.arrive_and_wait();  // the round is over
            }
        });
    }

    std::mt19937 random(36);
    std::set<std::uint32_t> requested;
    std::uint32_t nextValue = 1000;
    for (int round = 0; round < kRounds; ++round) {
        roundFrames.clear();
        roundForged.clear();
        for (int i = 0; i < kFramesPerRound; ++i) {
            requested.insert(nextValue);
            roundFrames.push_back(wire.nextFrame(MsgType::KeepAlive, keepAlivePayload(nextValue++)));
            roundForged.push_back(forged(roundFrames.back()));
        }
        std::shuffle(roundFrames.begin(), roundFrames.end(), random);
        std::shuffle(roundForged.begin(), roundForged.end(), random);
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        if (round % kRoundsPerKey == kRoundsPerKey - 1) {
            // While the openers open this round's frames (sealed under the key that is about to
            // become the previous one), the wire starts over and the node derives new keys.
            advance(loop, clock, 1s);
            wire.ephemeral = QD::Crypto::Secp256R1::generateKeyPair();
            QD::Crypto::randomizeBuffer(wire.challenge.data(), wire.challenge.size());
            transport.deliver(kWireAddress, wire.hello());
            std::optional<QD::Protocol::KeyExchangeMsg> answer;
            for (auto& datagram : transport.take()) {
                if (WireNode::header(datagram.bytes).word.get() == 1) {
                    answer = WireNode::keyExchangeOf(datagram.bytes);
                }
                record.push_back(std::move(datagram));
            }
            ASSERT_TRUE(answer);
            wire.deriveKeys(answer->ephemeral_key, "dir1", "dir2");
            generations.push_back(wire);
            transport.deliver(kWireAddress, wire.keyExchange(answer->challenge));
        }
        sync.arrive_and_wait();
    }
    stop.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(peer->framesInFlight(), 0u);
    for (auto& datagram : transport.take()) {
        record.push_back(std::move(datagram));
    }
    ASSERT_EQ(generations.size(), static_cast<std::size_t>(kRounds / kRoundsPerKey + 1));

    SealLedger ledger;
    for (const WireNode& generation : generations) {
        ledger.addSession(generation);
    }
    ledger.file(record);
    EXPECT_EQ(ledger.reuses, std::vector<std::string>{});
    EXPECT_EQ(ledger.repeats, std::vector<std::string>{});
    EXPECT_EQ(ledger.unopened, 0u);

    // Under each key, in the order they left: rising counters, each one taken by a receiver's
    // window.
    std::vector<std::uint64_t> lastCounter(generations.size(), 0);
    std::vector<QD::ReplayWindow> windows(generations.size());
    std::map<std::uint32_t, int> replies;
    std::set<std::pair<int, int>> delivered;
    for (const auto& datagram : record) {
        if (WireNode::header(datagram.bytes).word.get() < QD::Protocol::kFirstCounter) {
            continue;
        }
        for (std::size_t g = 0; g < generations.size(); ++g) {
            WireNode::Opened frame;
            try {
                frame = generations[g].open(datagram.bytes);
            } catch (const std::exception&) {
                continue;
            }
            ASSERT_GT(frame.counter, lastCounter[g]) << "key " << g << " sent counter " << frame.counter << " after "
                                                     << lastCounter[g];
            lastCounter[g] = frame.counter;
            const auto next = windows[g].accept(frame.counter);
            ASSERT_TRUE(next) << "key " << g << ", counter " << frame.counter;
            windows[g] = *next;
            if (frame.type == MsgType::KeepAliveReply) {
                ++replies[static_cast<std::uint32_t>(keepAliveValue(frame.payload))];
            } else if (frame.type == MsgType::Data) {
                EXPECT_TRUE(delivered.insert({frame.payload[0], frame.payload[1] << 8 | frame.payload[2]}).second);
            }
            break;
        }
    }

    // Each request answered once: accepted once by the window, never burnt by its forged copy.
    std::vector<std::uint32_t> unanswered;
    std::vector<std::uint32_t> answeredTwice;
    for (const std::uint32_t value : requested) {
        const auto found = replies.find(value);
        if (found == replies.end()) {
            unanswered.push_back(value);
        } else if (found->second > 1) {
            answeredTwice.push_back(value);
        }
    }
    EXPECT_EQ(unanswered, std::vector<std::uint32_t>{});
    EXPECT_EQ(answeredTwice, std::vector<std::uint32_t>{});
    std::size_t sent = 0;
    for (const int count : sentData) {
        sent += static_cast<std::size_t>(count);
    }
    EXPECT_EQ(delivered.size(), sent);
}

}  // namespace
