#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qd/socket.h"
#include "tindrel/engine/iothreadset.h"
#include "tindrel/engine/transport.h"

namespace QD {

// One non-blocking IPv4 UDP socket on all local addresses, read by one packet thread of the I/O
// thread set and written from any thread.
class SocketTransport : public Transport {
public:
    static constexpr int kReceiveBatch = 48;               // datagrams per readiness
    static constexpr std::size_t kReceiveBufferSize = 2048;  // longer datagrams are truncated
    static constexpr int kSocketBufferSize = 2 * 1024 * 1024;

    // Binds `port` (0: an ephemeral port) and registers the socket with `ioThreads`. Throws
    // std::runtime_error "Failed to create socket" when there is no socket; a failed bind or port
    // query is logged at Error and leaves port() at 0.
    SocketTransport(std::shared_ptr<IOThreadSet> ioThreads, std::uint16_t port);
    // Closes the socket. The owner stops the I/O threads first; the registration is then removed.
    ~SocketTransport() override;

    std::uint16_t port() const override { return port_; }
    // An owning buffer of exactly `size` bytes; the destination is not used.
    PacketBuffer createSendBuffer(const TransportAddress& destination, std::size_t size) override;
    // One sendto without the broken-pipe signal; failures lose the datagram silently. Throws
    // std::runtime_error "Unsupported destination address" for the null address.
    void send(const TransportAddress& destination, PacketBuffer buffer) override;
    // Through a temporary UDP socket connected to the destination (nothing is sent); 0.0.0.0 on any
    // failure.
    IPv4Address localIPv4Address(const IPv4Address& destination) const override;

    int fd() const noexcept { return socket_.fd(); }

private:
    void receive();

    std::shared_ptr<IOThreadSet> io_threads_;
    std::uint16_t port_;
    Socket socket_;
    bool ipv4_mapped_ = false;  // the socket is IPv4 only
};

}  // namespace QD
