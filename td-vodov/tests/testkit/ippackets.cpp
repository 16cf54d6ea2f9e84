/*
 * Builds IPv4 and IPv6 packets byte by byte in network order and checks or reads those that come
 * back. The TCP and IPv6 builders first lay out their segment with a zero checksum, then wrap it
 * in an IP header, and fill the checksum in last, because its pseudo-header is summed from the
 * addresses in the finished packet. The checks use a property of the ones' complement sum: data
 * that includes its own matching checksum adds up to 0xffff.
 */
#include "ippackets.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace QD::Testkit::IP {

namespace {

void address4(const std::string& text, std::uint8_t* out) {
    // inet_pton writes four bytes in network order, so the caller must have that much room at out.
    if (inet_pton(AF_INET, text.c_str(), out) != 1) {
        throw std::invalid_argument("bad IPv4 address " + text);
    }
}

void address6(const std::string& text, std::uint8_t* out) {
    if (inet_pton(AF_INET6, text.c_str(), out) != 1) {
        throw std::invalid_argument("bad IPv6 address " + text);
    }
}

std::string text4(const std::uint8_t* bytes) {
    char out[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, bytes, out, sizeof(out));
    return out;
}

// The sum of the IPv4 pseudo-header for a transport segment of `length` bytes.
std::uint32_t pseudoSum(const Bytes& packet, std::uint8_t protocol, std::size_t length) {
    // Bytes 12 to 19 hold both addresses, with or without header options. The result may exceed 16
    // bits; sum16 takes it as its start value and folds it.
    std::uint32_t sum = sum16(packet.data() + 12, 8);
    sum += protocol;
    sum += static_cast<std::uint32_t>(length);
    return sum;
}

}  // namespace

std::uint16_t get16(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes.at(at) << 8 | bytes.at(at + 1));
}

std::uint32_t get32(const Bytes& bytes, std::size_t at) {
    return std::uint32_t{get16(bytes, at)} << 16 | get16(bytes, at + 2);
}

void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    bytes.at(at) = static_cast<std::uint8_t>(value >> 8);
    bytes.at(at + 1) = static_cast<std::uint8_t>(value);
}

void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    put16(bytes, at, static_cast<std::uint16_t>(value >> 16));
    put16(bytes, at + 2, static_cast<std::uint16_t>(value));
}

// Adds big-endian 16-bit words and folds the carries back in, without the final inversion:
// builders apply ~ themselves, and checks compare with 0xffff. For example, 0xffff and 0x0002 add
// up to 0x10001, which folds to 0x0002.
std::uint16_t sum16(const std::uint8_t* data, std::size_t size, std::uint32_t start) {
    std::uint64_t sum = start;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    }
    // An odd last byte is the high half of a word padded with zero: 01 02 03 gives 0x0102 + 0x0300
    // = 0x0402.
    if (size % 2 != 0) {
        sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    }
    // One fold can carry again, hence the loop: 0x1ffff becomes 0x10000 and then 1.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}

Bytes ipv4(const std::string& source, const std::string& destination, std::uint8_t protocol,
           const Bytes& payload, std::uint16_t flagsAndOffset, const Bytes& options,
           std::uint16_t identification) {
    // The header length is stored in four bits as a count of 32-bit words, so options must be a
    // multiple of four bytes and at most 40. Four bytes of options make a header of 24 and a first
    // byte of 0x46.
    const std::size_t headerSize = 20 + options.size();
    Bytes packet(headerSize + payload.size(), 0);
    packet[0] = static_cast<std::uint8_t>(0x40 | headerSize / 4);
    put16(packet, 2, static_cast<std::uint16_t>(packet.size()));
    put16(packet, 4, identification);
    put16(packet, 6, flagsAndOffset);
    packet[8] = 64;
    packet[9] = protocol;
    address4(source, &packet[12]);
    address4(destination, &packet[16]);
    std::copy(options.begin(), options.end(), packet.begin() + 20);
    // Comes after the other header fields and the options, while bytes 10 and 11 are still zero.
    // The payload is not part of this sum.
    put16(packet, 10, static_cast<std::uint16_t>(~sum16(packet.data(), headerSize)));
    std::copy(payload.begin(), payload.end(), packet.begin() + static_cast<std::ptrdiff_t>(headerSize));
    return packet;
}

Bytes tcp(const std::string& source, const std::string& destination, const TCP& segment,
          std::uint16_t flagsAndOffset) {
    Bytes options = segment.options;
    // The data offset counts 32-bit words, so options are padded with zeros, the end-of-options
    // kind. Three bytes become four, the header 24 bytes and the offset byte 0x60.
    while (options.size() % 4 != 0) {
        options.push_back(0);
    }
    const std::size_t headerSize = 20 + options.size();
    Bytes transport(headerSize + segment.payload, 0);
    put16(transport, 0, segment.sourcePort);
    put16(transport, 2, segment.destinationPort);
    put32(transport, 4, segment.sequence);
    put32(transport, 8, segment.acknowledgment);
    transport[12] = static_cast<std::uint8_t>(headerSize / 4 << 4);
    transport[13] = segment.flags;
    put16(transport, 14, 64240);
    std::copy(options.begin(), options.end(), transport.begin() + 20);
    for (std::size_t i = 0; i < segment.payload; ++i) {
        // The value depends on the position, so shifted or swapped bytes show up in a comparison.
        // It wraps at 256: index 37 gives 262, stored as 6.
        transport[headerSize + i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    Bytes packet = ipv4(source, destination, kTCP, transport, flagsAndOffset);
    const std::uint32_t pseudo = pseudoSum(packet, kTCP, transport.size());
    // The TCP header starts at byte 20 because ipv4 is called without options here, and its
    // checksum is at offset 16. The sum covers the whole segment, whatever flagsAndOffset says.
    put16(packet, 20 + 16, static_cast<std::uint16_t>(~sum16(packet.data() + 20, transport.size(), pseudo)));
    return packet;
}

Bytes udp(const std::string& source, const std::string& destination, std::uint16_t sourcePort,
          std::uint16_t destinationPort, std::size_t payload, std::uint16_t flagsAndOffset) {
    Bytes transport(8 + payload, 0);
    put16(transport, 0, sourcePort);
    put16(transport, 2, destinationPort);
    // The checksum in bytes 6 and 7 stays zero, which in UDP over IPv4 means that the sender
    // computed none.
    put16(transport, 4, static_cast<std::uint16_t>(transport.size()));
    for (std::size_t i = 0; i < payload; ++i) {
        transport[8 + i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    return ipv4(source, destination, kUDP, transport, flagsAndOffset);
}

Bytes icmpEcho(const std::string& source, const std::string& destination, std::uint16_t identifier,
               std::size_t payload) {
    Bytes message(8 + payload, 0);
    message[0] = 8;
    put16(message, 4, identifier);
    put16(message, 6, 1);
    // ICMP for IPv4 has no pseudo-header, so its checksum can be finished before the IP header
    // exists. Type 8 with code 0 is an echo request.
    put16(message, 2, static_cast<std::uint16_t>(~sum16(message.data(), message.size())));
    return ipv4(source, destination, kICMP, message);
}

// The low four bits of the first byte count 32-bit words: 0x45 gives 5 * 4 = 20.
std::size_t headerLength(const Bytes& packet) { return std::size_t{packet.at(0) & 0x0fu} * 4; }
std::string sourceOf(const Bytes& packet) { return text4(&packet.at(12)); }
std::string destinationOf(const Bytes& packet) { return text4(&packet.at(16)); }

bool ipv4HeaderValid(const Bytes& packet) {
    return packet.size() >= 20 && sum16(packet.data(), headerLength(packet)) == 0xffff;
}

bool tcpChecksumValid(const Bytes& packet) {
    const std::size_t h = headerLength(packet);
    // Taken from the header's total length rather than the vector's size, so bytes after the end
    // of the IP packet are not summed. The vector must hold at least that many bytes.
    const std::size_t length = get16(packet, 2) - h;
    return sum16(packet.data() + h, length, pseudoSum(packet, kTCP, length)) == 0xffff;
}

bool icmpChecksumValid(const Bytes& packet) {
    const std::size_t h = headerLength(packet);
    return sum16(packet.data() + h, get16(packet, 2) - h) == 0xffff;
}

// Walks the TCP options from the end of the fixed header to the data offset; the caller must pass
// a TCP packet, as the protocol is not checked. With options 01 02 04 05 b4 it skips the one-byte
// filler, finds kind 2 and returns 0x05b4, which is 1460.
std::optional<std::uint16_t> mssOf(const Bytes& packet) {
    const std::size_t h = headerLength(packet);
    const std::size_t end = h + (packet.at(h + 12) >> 4) * 4;
    for (std::size_t i = h + 20; i < end;) {
        const std::uint8_t kind = packet.at(i);
        if (kind == 0) {
            break;
        }
        if (kind == 1) {
            ++i;
            continue;
        }
        if (kind == 2) {
            return get16(packet, i + 2);
        }
        // Other kinds carry a length that includes their kind and length bytes, so it leads to the
        // next option.
        i += packet.at(i + 1);
    }
    return std::nullopt;
}

Bytes ipv6(const std::string& source, const std::string& destination, std::uint8_t nextHeader,
           const Bytes& payload, std::optional<std::uint16_t> payloadLength) {
    Bytes packet(40 + payload.size(), 0);
    packet[0] = 0x60;
    // A length given by the caller is written as it is, even if it differs from the payload's
    // size.
    put16(packet, 4, payloadLength.value_or(static_cast<std::uint16_t>(payload.size())));
    packet[6] = nextHeader;
    packet[7] = 64;
    address6(source, &packet[8]);
    address6(destination, &packet[24]);
    std::copy(payload.begin(), payload.end(), packet.begin() + 40);
    return packet;
}

namespace {

// The sum of the IPv6 pseudo-header of `packet` for its upper-layer payload.
std::uint32_t pseudoSum6(const Bytes& packet, std::uint8_t nextHeader) {
    // Bytes 8 to 39 are the two addresses. The length comes from the packet's real size, and
    // everything after byte 40 counts as the upper-layer payload, so extension headers are not
    // provided for.
    std::uint32_t sum = sum16(packet.data() + 8, 32);
    sum += static_cast<std::uint32_t>(packet.size() - 40);
    sum += nextHeader;
    return sum;
}

}  // namespace

Bytes udp6(const std::string& source, const std::string& destination, std::uint16_t sourcePort,
           std::uint16_t destinationPort, const Bytes& payload) {
    Bytes datagram(8, 0);
    put16(datagram, 0, sourcePort);
    put16(datagram, 2, destinationPort);
    put16(datagram, 4, static_cast<std::uint16_t>(8 + payload.size()));
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    Bytes packet = ipv6(source, destination, kUDP, datagram);
    // Byte 46 is the 40-byte IPv6 header plus the checksum's offset of 6 in the UDP header; it is
    // still zero while the sum is taken.
    put16(packet, 46, static_cast<std::uint16_t>(~sum16(packet.data() + 40, datagram.size(), pseudoSum6(packet, kUDP))));
    return packet;
}

Bytes icmpv6Echo(const std::string& source, const std::string& destination, std::uint16_t identifier,
                 std::uint16_t sequence) {
    // Type 128 is an ICMPv6 echo request; the identifier and sequence fill bytes 4 to 7, ahead of
    // the four data bytes.
    Bytes message{128, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'n', 'g'};
    put16(message, 4, identifier);
    put16(message, 6, sequence);
    Bytes packet = ipv6(source, destination, kICMPv6, message);
    // Unlike ICMP for IPv4, ICMPv6 includes the pseudo-header in its checksum, so this has to wait
    // until ipv6 has written the addresses.
    put16(packet, 42, static_cast<std::uint16_t>(~sum16(packet.data() + 40, message.size(), pseudoSum6(packet, kICMPv6))));
    return packet;
}

}  // namespace QD::Testkit::IP
