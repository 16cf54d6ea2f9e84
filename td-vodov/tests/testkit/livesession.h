#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "fakenetwork.h"
#include "manualclock.h"
#include "testnode.h"
#include "wirenode.h"

namespace QD::Testkit {

// A client and its orchestrator, both real nodes on a network that the kit delivers one hop per
// tick of virtual time, with a steady stream of data in both directions: what a live session loses
// while something else arrives. Every tick each side sends one Data packet to the other, the clock
// moves on by the tick and what was queued before the tick is delivered, so frames are in flight
// for one tick and cross the handshake messages that a re-key sends. The handshake datagrams that
// the two sent while their session came up are kept, for a test that replays them.
class LiveSession {
public:
    static constexpr std::chrono::milliseconds kTick{10};

    LiveSession();
    ~LiveSession();
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

    // Runs the signed handshake until both sides are Connected; false when that takes more than
    // ten seconds of virtual time.
    bool connect();

    // What the data stream did during one run.
    struct Traffic {
        std::size_t sent = 0;       // Data packets handed to the two nodes
        std::size_t delivered = 0;  // Data packets that the two wrote to their tunnel devices
        std::size_t lost() const { return sent - delivered; }
    };
    // Runs the stream for `duration`; before every tick, `inject` may queue datagrams of its own
    // (it is told the tick's number). After the stream the network is left to go quiet for a
    // second, so that nothing still in flight counts as lost.
    Traffic run(std::chrono::milliseconds duration, const std::function<void(std::size_t tick)>& inject = {});

    // Delivers what is queued now (not what that makes the nodes send), recording handshake
    // datagrams; returns how many were delivered.
    std::size_t deliverOneHop();

    static const TransportAddress kOrchestratorAddress;
    static const TransportAddress kClientAddress;

    Test::ManualClock clock;
    EventLoop loop{clock};
    FakeNetwork network;
    std::unique_ptr<TestNode> orchestrator;
    std::unique_ptr<TestNode> client;
    // Handshake datagrams (words 0 and 1) each side sent, in order.
    std::vector<Bytes> client_handshakes;
    std::vector<Bytes> orchestrator_handshakes;

private:
    void sendData(TestNode& from, TestNode& to, const IPv4Address& source, const IPv4Address& destination,
                  std::uint32_t sequence);
};

}  // namespace QD::Testkit
