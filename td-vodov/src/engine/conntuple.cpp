/*
 * Turns an IPv4 packet's addresses, ports and protocol into a connection key and hashes it.
 * fromIPv4Header reads the transport header at the buffer's position, so the caller must already
 * have moved past the IPv4 header. hashConnTuple gives both directions of a flow one value, and
 * the std::hash specialisation feeds it the per-process seed.
 */
#include "tindrel/engine/conntuple.h"

#include <cstring>
#include <random>

#include "tindrel/engine/tcpheader.h"

namespace QD {

namespace {

struct UDPHeader {
    NetworkU16 sourcePort;
    NetworkU16 destinationPort;
    NetworkU16 length;
    NetworkU16 checksum;
};

struct ICMPHeader {
    std::uint8_t type;
    std::uint8_t code;
    NetworkU16 checksum;
    NetworkU16 identifier;
    NetworkU16 sequence;
};

static_assert(sizeof(UDPHeader) == 8 && sizeof(ICMPHeader) == 8);

constexpr std::uint8_t kICMPEchoReply = 0;
constexpr std::uint8_t kICMPEchoRequest = 8;
constexpr std::uint8_t kOpeningFlagsMask = TCPHeader::kFIN | TCPHeader::kSYN | TCPHeader::kACK;

}  // namespace

ConnTuple ConnTuple::fromIPv4Header(const IPv4Header& header, const PacketBuffer& packet) {
    // isNew starts as true, so UDP, ICMP types other than echo reply and unlisted protocols count
    // as new. Where no case below sets a port, it stays 0.
    ConnTuple tuple{header.source, header.destination, 0, 0, header.protocol, true};
    switch (header.protocol) {
        case kUDP: {
            const auto& udp = packet.peek<UDPHeader>();
            tuple.srcPort = udp.sourcePort;
            tuple.dstPort = udp.destinationPort;
            break;
        }
        case kTCP: {
            const auto& tcp = packet.peek<TCPHeader>();
            tuple.srcPort = tcp.sourcePort;
            tuple.dstPort = tcp.destinationPort;
            // Only a SYN without ACK and without FIN opens a connection.
            tuple.isNew = (tcp.flags & kOpeningFlagsMask) == TCPHeader::kSYN;
            break;
        }
        case kICMP: {
            const auto& icmp = packet.peek<ICMPHeader>();
            // The identifier takes the place of a port on the requester's side: a request from A
            // to B gets ports (id, 0) and its reply from B to A gets (0, id), the mirror image
            // that hashConnTuple maps to the same value.
            if (icmp.type == kICMPEchoReply) {
                tuple.dstPort = icmp.identifier;
                tuple.isNew = false;
            } else if (icmp.type == kICMPEchoRequest) {
                tuple.srcPort = icmp.identifier;
            }
            break;
        }
        default:
            break;
    }
    return tuple;
}

std::size_t hashConnTuple(const ConnTuple& tuple, std::uint64_t seed) noexcept {
    // Put the two ends in a fixed order, so that both directions hash alike.
    const int order = std::memcmp(tuple.src.data(), tuple.dst.data(), IPv4Address::kSize);
    // The ports break the tie when both addresses are equal: 5000 to 80 and 80 to 5000 both put 80
    // first.
    const bool keep = order < 0 || (order == 0 && tuple.srcPort <= tuple.dstPort);
    const IPv4Address& firstAddress = keep ? tuple.src : tuple.dst;
    const IPv4Address& secondAddress = keep ? tuple.dst : tuple.src;
    const std::uint16_t firstPort = keep ? tuple.srcPort : tuple.dstPort;
    const std::uint16_t secondPort = keep ? tuple.dstPort : tuple.srcPort;

    const std::hash<IPv4Address> addressHash;
    std::uint64_t h = seed;
    const auto combine = [&h](std::uint64_t value) {
        // Each step mixes in the h before it, so the result depends on the order of the values;
        // without the sorting above, the two directions would differ.
        h = ((h >> 2) + (h << 6) + value + 0x9e3779b9ULL) ^ h;
    };
    combine(addressHash(firstAddress));
    combine(addressHash(secondAddress));
    combine(firstPort);
    combine(secondPort);
    combine(tuple.protocol);
    return static_cast<std::size_t>(h);
}

}  // namespace QD

namespace {

std::uint64_t tupleHashSeed() {
    // Drawn once per process; it only spreads connections over the table's buckets.
    static const std::uint64_t seed = [] {
        std::random_device device("/dev/urandom");
        return std::uint64_t{device()} << 32 | device();
    }();
    return seed;
}

}  // namespace

std::size_t std::hash<QD::ConnTuple>::operator()(const QD::ConnTuple& tuple) const noexcept {
    return QD::hashConnTuple(tuple, tupleHashSeed());
}
