/*
 * Carries datagrams between transports through one queue: attach turns a transport's sends into
 * queue entries, and deliver takes them out and hands them to the receiving transport. One mutex
 * guards the queue and the member list. It is released before a transport receives, because the
 * receiver may send in turn and so lock it again.
 */
#include "fakenetwork.h"

#include <algorithm>
#include <utility>

#include "testnode.h"

namespace QD::Testkit {

void FakeNetwork::attach(FakeTransport& transport, const TransportAddress& address) {
    // This function stays in the transport after detach, which removes just the member entry. A
    // detached node's sends are still queued, so the network must outlive them.
    transport.setForward([this, address](const TransportAddress& destination, std::vector<std::uint8_t> bytes) {
        send(address, destination, std::move(bytes));
    });
    std::lock_guard lock(mutex_);
    members_.emplace_back(address, &transport);
}

void FakeNetwork::detach(const TransportAddress& address) {
    std::lock_guard lock(mutex_);
    std::erase_if(members_, [&](const auto& member) { return member.first == address; });
}

void FakeNetwork::send(const TransportAddress& from, const TransportAddress& to, Bytes bytes) {
    std::lock_guard lock(mutex_);
    queue_.push_back(Datagram{from, to, std::move(bytes)});
}

std::size_t FakeNetwork::deliver(const Match& match, std::size_t limit) {
    std::size_t delivered = 0;
    while (delivered < limit) {
        Datagram datagram;
        FakeTransport* destination = nullptr;
        {
            std::lock_guard lock(mutex_);
            // Searched from the front each time, since the last delivery may have changed the
            // queue. An empty match accepts everything here, while queued and take call theirs
            // directly and need a real one.
            const auto next = std::find_if(queue_.begin(), queue_.end(),
                                           [&](const Datagram& queued) { return !match || match(queued); });
            if (next == queue_.end()) {
                return delivered;
            }
            datagram = std::move(*next);
            queue_.erase(next);
            for (const auto& [address, transport] : members_) {
                if (address == datagram.to) {
                    destination = transport;
                }
            }
        }
        ++delivered;
        // A datagram without a member at its destination is dropped, yet counts as delivered.
        if (destination != nullptr) {
            destination->deliver(datagram.from, datagram.bytes);
        }
    }
    return delivered;
}

std::size_t FakeNetwork::queued(const Match& match) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(queue_.begin(), queue_.end(), match));
}

std::vector<FakeNetwork::Datagram> FakeNetwork::take(const Match& match) {
    std::vector<Datagram> taken;
    std::deque<Datagram> kept;
    std::lock_guard lock(mutex_);
    for (Datagram& datagram : queue_) {
        if (match(datagram)) {
            taken.push_back(std::move(datagram));
        } else {
            kept.push_back(std::move(datagram));
        }
    }
    queue_.swap(kept);
    return taken;
}

bool FakeNetwork::runUntil(EventLoop& loop, Test::ManualClock& clock, const std::function<bool()>& done,
                           std::chrono::seconds limit) {
    for (std::chrono::seconds passed{0};; ++passed) {
        // Bounded, so that datagrams that keep answering each other cannot hold the test.
        deliver({}, 10000);
        // Tested before the limit, so a limit of 3 s gives up to four deliveries and three clock
        // steps.
        if (done()) {
            return true;
        }
        if (passed >= limit) {
            return false;
        }
        advance(loop, clock, std::chrono::seconds(1));
    }
}

}  // namespace QD::Testkit
