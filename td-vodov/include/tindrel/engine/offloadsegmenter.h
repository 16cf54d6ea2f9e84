#pragma once

#include <cstddef>
#include <cstdint>

namespace QD {

// What a Linux TUN device opened with a virtio-net header puts before each packet it hands out
// with checksum and TCP/UDP segmentation offload on: whether the transport checksum is still to be
// completed and whether the packet is a TCP or UDP super-packet that the reader cuts into segments. The
// fields are in the machine's byte order.
struct VirtioNetHeader {
    static constexpr std::uint8_t kNeedsChecksum = 1;
    static constexpr std::uint8_t kGSONone = 0;
    static constexpr std::uint8_t kGSOTCPv4 = 1;
    static constexpr std::uint8_t kGSOTCPv6 = 4;
    static constexpr std::uint8_t kGSOUDP = 5;  // a run of UDP datagrams, IPv4 or IPv6
    static constexpr std::uint8_t kGSOECN = 0x80;

    std::uint8_t flags = 0;
    std::uint8_t gso_type = kGSONone;
    std::uint16_t header_length = 0;
    std::uint16_t gso_size = 0;
    std::uint16_t checksum_start = 0;
    std::uint16_t checksum_offset = 0;
};
static_assert(sizeof(VirtioNetHeader) == 10);

// Turns one packet that a TUN device with offloads read into the packets that would have crossed
// the wire: a TCP super-packet (IPv4 or IPv6) into segments of the header's segment size, each
// with its own IP length, IPv4 identification and header checksum, TCP sequence number, flags
// (FIN and PSH only on the last segment, CWR only on the first) and a full TCP checksum; a UDP
// super-packet into datagrams of the segment size, each with its own length and checksum; a packet
// whose transport checksum the kernel left to the reader gets it completed. A packet without
// either is handed on as it is.
class OffloadSegmenter {
public:
    // Receives each resulting packet: `bytes` stays valid during the call only.
    using Sink = void (*)(void* context, std::uint8_t* bytes, std::size_t length);

    // Segments `packet` (`length` bytes, the device's read behind the header) into `scratch`,
    // which needs room for the largest segment (headers and one segment's payload) and may be
    // written. Throws std::runtime_error "Malformed offload packet" for a header or packet that
    // does not fit together; nothing is delivered then.
    static void segment(const VirtioNetHeader& header, std::uint8_t* packet, std::size_t length,
                        std::uint8_t* scratch, std::size_t scratchSize, Sink sink, void* context);

    // Fills in the transport checksum at `start` + `offset` over the bytes from `start` to the
    // end, on top of the pseudo-header sum that the kernel left in the field.
    static void completeChecksum(std::uint8_t* packet, std::size_t length, std::size_t start, std::size_t offset);

    // The unfolded sum of the TCP pseudo-header of the IPv4 or IPv6 packet at `ip` (its addresses,
    // the protocol and `tcpLength`, the TCP header and payload), to go on with InternetChecksum.
    static std::uint64_t tcpPseudoHeaderSum(const std::uint8_t* ip, bool ipv6, std::size_t tcpLength) noexcept;
    // The same for any transport `protocol` (6 TCP, 17 UDP) of `length` bytes.
    static std::uint64_t pseudoHeaderSum(const std::uint8_t* ip, bool ipv6, std::uint8_t protocol,
                                         std::size_t length) noexcept;
};

}  // namespace QD
