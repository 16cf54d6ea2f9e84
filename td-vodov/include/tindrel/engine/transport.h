#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "qd/octetarray.h"
#include "qd/packetbuffer.h"
#include "tindrel/engine/transportaddress.h"

namespace QD {

// A datagram transport that the node owns: peers send through it, and it hands every received
// datagram to recv_callback_ on its I/O thread.
class Transport {
public:
    // The sender's address and the datagram; the buffer may borrow the transport's memory and is
    // valid only during the call.
    using RecvCallback = std::function<void(const TransportAddress&, PacketBuffer)>;

    virtual ~Transport() = default;

    // The local port.
    virtual std::uint16_t port() const = 0;
    // A buffer to build one datagram of at most `size` bytes in.
    virtual PacketBuffer createSendBuffer(const TransportAddress& destination, std::size_t size) = 0;
    // Sends the buffer's bytes from its start up to its length as one datagram.
    virtual void send(const TransportAddress& destination, PacketBuffer buffer) = 0;
    // The local address the system would use to reach `destination`.
    virtual IPv4Address localIPv4Address(const IPv4Address& destination) const = 0;

    // Set once by the owner before the I/O threads start.
    RecvCallback recv_callback_;
};

}  // namespace QD
