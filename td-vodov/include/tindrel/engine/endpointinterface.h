#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qd/ipv4prefix.h"
#include "qd/octetarray.h"
#include "qd/packetbuffer.h"
#include "tindrel/engine/ipv4header.h"
#include "tindrel/engine/tcpheader.h"

namespace QD {

class Node;

// The node's packet-plane face towards the local system: it holds the node's own endpoint
// address and the overlay subnet, decides where packets from the system go, and builds the packets
// that go back to the system (data that peers deliver among them). The node owns exactly one.
//
// The shared operations build IPv4, ICMP and TCP packets for the local system, clamp the TCP
// maximum segment size and send packets to peers in pieces that fit the tunnel. They hold no lock
// and keep no state between calls, so every thread may use them at once.
class EndpointInterface {
public:
    // The tunnel's MTU, and the largest TCP segment that fits in it behind 20-byte IPv4 and TCP
    // headers.
    static constexpr std::size_t kMTU = 1280;
    static constexpr std::uint16_t kMaxSegmentSize = 1240;

    static constexpr std::uint8_t kProtocolICMP = 1;
    static constexpr std::uint8_t kProtocolTCP = 6;
    static constexpr std::uint8_t kICMPDestinationUnreachable = 3;
    static constexpr std::uint8_t kICMPHostUnreachable = 1;
    static constexpr std::uint8_t kICMPFragmentationNeeded = 4;
    // ICMP errors quote the offending IPv4 header (options included) and this many bytes behind it.
    static constexpr std::size_t kICMPQuotedPayload = 8;

    // The one-letter mapping mode of the orchestrator's endpoint configuration.
    enum class MappingMode : std::uint32_t { None = 0, M = 1, V = 2, N = 3, S = 4 };

    // One entry of the orchestrator's endpoint list.
    struct EndpointConfiguration {
        std::uint32_t id = 0;
        IPv4Address address{};
        std::variant<MacAddress, std::uint32_t, std::string> endpoint;
    };

    explicit EndpointInterface(Node& node) noexcept : node_(node) {}
    virtual ~EndpointInterface() = default;

    EndpointInterface(const EndpointInterface&) = delete;
    EndpointInterface& operator=(const EndpointInterface&) = delete;

    // The overlay subnet.
    virtual IPv4Prefix subnet() const = 0;
    // Installs the node's endpoint address and the subnet.
    virtual void setEndpoints(MappingMode mode, IPv4Prefix subnet,
                              const std::vector<EndpointConfiguration>& endpoints,
                              nlohmann::json settings) = 0;
    // The overlay's DNS server and the domains it answers for.
    virtual void setDNSSettings(IPv4Address server, std::vector<std::string> domains) = 0;
    // A buffer of exactly `size` bytes to build a packet for the local system in. Throws
    // std::runtime_error when `destination` is not one of this node's endpoint addresses.
    virtual PacketBuffer allocateFrame(const IPv4Address& destination, std::size_t size) const = 0;
    // Writes the frame (bytes 0 to its length) to the local system. `header` is the frame's
    // IPv4 header.
    virtual void sendFrame(IPv4Header& header, PacketBuffer&& frame) const = 0;

    Node& node() const noexcept { return node_; }

    // A fresh packet for the local system, and its IPv4 header.
    struct IPv4Packet {
        // Positioned just behind the header.
        PacketBuffer buffer;
        IPv4Header& header;
    };

    // A frame from allocateFrame(destination, payloadSize + 20) with a new 20-byte IPv4 header
    // (don't fragment, time to live 128, checksum filled in) written at its position.
    IPv4Packet allocateIPv4Packet(const IPv4Address& source, const IPv4Address& destination,
                                  std::uint8_t protocol, std::size_t payloadSize) const;

    // Builds an ICMP message with an 8-byte header (type, code, checksum, the words `first` and
    // `second`) and `length` bytes of `data` behind it, and hands it to sendFrame. Throws when
    // `destination` is not one of this node's endpoint addresses; nothing is sent then.
    void sendICMPMessage(const IPv4Address& source, const IPv4Address& destination, std::uint8_t type,
                         std::uint8_t code, std::uint16_t first, std::uint16_t second,
                         const std::uint8_t* data, std::size_t length) const;

    // Builds the 40-byte TCP reset that answers the segment `offending` (which went from
    // `destination` to `source`) and hands it to sendFrame.
    void sendTCPReset(const IPv4Address& source, const IPv4Address& destination,
                      const TCPHeader& offending) const;

    // Lowers the maximum-segment-size option of a SYN (with or without ACK) to kMaxSegmentSize in
    // place and updates the checksum. `packet` is positioned at the TCP header on entry and is
    // there again on return. Throws std::runtime_error for malformed options.
    static void clampTcpMSS(PacketBuffer& packet);

    // Sends the IPv4 packet in bytes 0 to the buffer's length to `node` as Data, in IPv4
    // fragments of at most kMTU bytes when it is longer. Fragmenting rewrites the buffer.
    void sendTunnelMessage(Protocol::NodeId node, PacketBuffer&& packet) const;

protected:
    Node& node_;
};

}  // namespace QD
