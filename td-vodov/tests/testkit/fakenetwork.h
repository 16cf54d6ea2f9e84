#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "faketransport.h"
#include "manualclock.h"
#include "qd/eventloop.h"
#include "tindrel/engine/transportaddress.h"
#include "wirenode.h"

namespace QD::Testkit {

// A network between nodes with fake transports, in one process and under a test's control: every
// datagram that a node sends waits in one queue, in the order sent, until the test delivers it on
// the thread of its choice. Delivery hands the datagram to the transport that holds its
// destination, as sent from the sender's address. Since nothing is delivered while a node sends,
// receive paths never nest, and the test decides what arrives when: in order, reordered, held
// back or dropped.
class FakeNetwork {
public:
    struct Datagram {
        TransportAddress from;
        TransportAddress to;
        Bytes bytes;
    };
    using Match = std::function<bool(const Datagram&)>;

    FakeNetwork() = default;
    FakeNetwork(const FakeNetwork&) = delete;
    FakeNetwork& operator=(const FakeNetwork&) = delete;

    // Joins `transport` at `address`: what it sends from now on is queued, what is sent to
    // `address` reaches it. The transport must stay alive until it is detached.
    void attach(FakeTransport& transport, const TransportAddress& address);
    // Datagrams to `address` are lost from now on.
    void detach(const TransportAddress& address);

    // Delivers, on this thread and in the order sent, the queued datagrams that `match` accepts
    // (every one without a match), also those that the deliveries send in turn, until none is
    // left or `limit` have been delivered; the others stay queued in their order. Returns how
    // many were delivered.
    std::size_t deliver(const Match& match = {}, std::size_t limit = 100000);
    // Removes the queued datagrams that `match` accepts and returns them.
    std::vector<Datagram> take(const Match& match);
    // How many queued datagrams `match` accepts.
    std::size_t queued(const Match& match) const;
    // Queues a datagram as if a node at `from` had sent it.
    void send(const TransportAddress& from, const TransportAddress& to, Bytes bytes);

    // Runs the network for up to `limit` of virtual time: everything queued is delivered, the
    // clock moves on by one second and the timers that makes due run, and so on, until `done`
    // holds after a delivery. Returns whether it held.
    bool runUntil(EventLoop& loop, Test::ManualClock& clock, const std::function<bool()>& done,
                  std::chrono::seconds limit);

private:
    mutable std::mutex mutex_;
    std::deque<Datagram> queue_;                          // mutex_
    std::vector<std::pair<TransportAddress, FakeTransport*>> members_;  // mutex_
};

}  // namespace QD::Testkit
