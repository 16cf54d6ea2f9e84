#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "tindrel/engine/bufferpool.h"
#include "tindrel/engine/transport.h"

namespace QD::Bench {

// One end of an in-memory link: datagrams sent here are queued for the other end, which takes
// them in when pumped, each copied once into a receive buffer like the UDP transport's. Send
// buffers come from a pool and the queues keep their room, as in the UDP transport, so that the
// link itself allocates nothing per datagram once warm.
class QueueTransport : public Transport {
public:
    explicit QueueTransport(std::uint16_t port) : port_(port) {
        queue_.reserve(kQueueRoom);
        taken_.reserve(kQueueRoom);
    }
    std::uint16_t port() const override { return port_; }
    PacketBuffer createSendBuffer(const TransportAddress&, std::size_t size) override { return pool_.take(size); }
    void send(const TransportAddress&, PacketBuffer buffer) override { other->queue_.push_back(std::move(buffer)); }
    IPv4Address localIPv4Address(const IPv4Address&) const override { return IPv4Address("127.0.0.1"); }

    // Delivers everything queued here; returns whether there was anything.
    bool pump() {
        bool any = false;
        while (!queue_.empty()) {
            // What arrives meanwhile waits for the next round.
            taken_.swap(queue_);
            for (PacketBuffer& datagram : taken_) {
                deliver(std::move(datagram));
            }
            taken_.clear();
            any = true;
        }
        return any;
    }

    QueueTransport* other = nullptr;

private:
    static constexpr std::size_t kQueueRoom = 4096;

    void deliver(PacketBuffer datagram) {
        std::memcpy(receive_, datagram.data(), datagram.length());
        PacketBuffer received(receive_);
        received.setLength(datagram.length());
        recv_callback_(TransportAddress(IPv4Address("127.0.0.1"), other->port_), std::move(received));
    }

    std::uint16_t port_;
    BufferPool pool_{2048, 256};
    std::vector<PacketBuffer> queue_;
    std::vector<PacketBuffer> taken_;
    std::uint8_t receive_[2048];
};

}  // namespace QD::Bench
