#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "faketransport.h"
#include "tindrel/engine/iothreadset.h"
#include "tindrel/engine/transportaddress.h"

namespace QD::Testkit {

// Hands datagrams to a fake transport on one of a node's packet threads, as the UDP transport
// does: a pipe registered with the thread set wakes the thread, and one pass of it delivers what
// is queued. A packet thread leaves the cryptography of its frames to the node's crypto workers
// and finishes them at the end of its pass.
class PacketThreadDelivery {
public:
    using Datagram = std::pair<TransportAddress, std::vector<std::uint8_t>>;

    PacketThreadDelivery();
    ~PacketThreadDelivery();
    PacketThreadDelivery(const PacketThreadDelivery&) = delete;
    PacketThreadDelivery& operator=(const PacketThreadDelivery&) = delete;

    // Registers with `threads` (before they start) and delivers to `transport`. Destroy the
    // delivery only after the threads have stopped.
    void attach(IOThreadSet& threads, FakeTransport& transport);

    // Delivers the datagrams in one pass of the packet thread and returns once that pass has
    // ended (a later pass has begun), so that what it left to the workers has been finished.
    void deliver(const std::vector<Datagram>& datagrams);
    void deliver(const TransportAddress& source, const std::vector<std::uint8_t>& bytes) {
        deliver({Datagram(source, bytes)});
    }

private:
    void wake() const;
    void pass(FakeTransport& transport);

    int fds_[2]{-1, -1};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Datagram> queue_;  // mutex_
    int passes_ = 0;               // mutex_
};

}  // namespace QD::Testkit
