#pragma once

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "tindrel/engine/transport.h"

namespace QD::Testkit {

// A transport that records every datagram sent through it instead of sending it, and hands
// datagrams that a test delivers to the receive callback on the calling thread. Thread-safe.
class FakeTransport : public Transport {
public:
    struct Datagram {
        TransportAddress destination;
        std::vector<std::uint8_t> bytes;
    };

    explicit FakeTransport(std::uint16_t port = 4500) : port_(port) {}

    std::uint16_t port() const override { return port_; }
    PacketBuffer createSendBuffer(const TransportAddress& destination, std::size_t size) override;
    // Throws "Unsupported destination address" for the null address, like the UDP transport.
    void send(const TransportAddress& destination, PacketBuffer buffer) override;
    IPv4Address localIPv4Address(const IPv4Address& destination) const override;

    // What localIPv4Address answers (0.0.0.0 by default).
    void setLocalAddress(const IPv4Address& address);

    // Hands every datagram sent from now on to `forward`, on the sending thread, instead of
    // recording it. Set before any traffic.
    using Forward = std::function<void(const TransportAddress& destination, std::vector<std::uint8_t> bytes)>;
    void setForward(Forward forward);

    // Hands `bytes` from `source` to the receive callback on this thread.
    void deliver(const TransportAddress& source, const std::vector<std::uint8_t>& bytes);

    std::vector<Datagram> sent() const;
    std::size_t sentCount() const;
    // Removes and returns what was sent so far.
    std::vector<Datagram> take();
    // Waits (bounded) until at least `count` datagrams have been sent.
    bool waitForSent(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    std::uint16_t port_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::vector<Datagram> sent_;
    IPv4Address local_address_ = kIPv4NullAddress;
    Forward forward_;
};

}  // namespace QD::Testkit
