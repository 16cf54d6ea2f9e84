#pragma once

#include <cstdint>
#include <cstring>
#include <deque>

#include "tindrel/engine/transport.h"

namespace QD::Bench {

// One end of an in-memory link: datagrams sent here are queued for the other end, which takes
// them in when pumped, each copied once into a receive buffer like the UDP transport's.
class QueueTransport : public Transport {
public:
    explicit QueueTransport(std::uint16_t port) : port_(port) {}
    std::uint16_t port() const override { return port_; }
    PacketBuffer createSendBuffer(const TransportAddress&, std::size_t size) override { return PacketBuffer(size); }
    void send(const TransportAddress&, PacketBuffer buffer) override { other->queue_.push_back(std::move(buffer)); }
    IPv4Address localIPv4Address(const IPv4Address&) const override { return IPv4Address("127.0.0.1"); }

    // Delivers everything queued here; returns whether there was anything.
    bool pump() {
        bool any = false;
        while (!queue_.empty()) {
            PacketBuffer datagram = std::move(queue_.front());
            queue_.pop_front();
            std::memcpy(receive_, datagram.data(), datagram.length());
            PacketBuffer received(receive_);
            received.setLength(datagram.length());
            recv_callback_(TransportAddress(IPv4Address("127.0.0.1"), other->port_), std::move(received));
            any = true;
        }
        return any;
    }

    QueueTransport* other = nullptr;

private:
    std::uint16_t port_;
    std::deque<PacketBuffer> queue_;
    std::uint8_t receive_[2048];
};

}  // namespace QD::Bench
