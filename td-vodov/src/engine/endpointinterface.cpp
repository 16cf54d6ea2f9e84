/*
 * Builds IPv4 packets for ICMP messages and TCP resets, lowers the segment size that TCP SYN
 * packets announce, and splits packets longer than kMTU into fragments before they go to a node.
 * Both senders take a buffer with a finished IP header from allocateIPv4Packet, write their part
 * behind it, checksum it, set the length and rewind the position before handing the buffer to
 * sendFrame. clampTcpMSS and sendTunnelMessage build no new packet: they rewrite the caller's
 * buffer in place.
 */
#include "tindrel/engine/endpointinterface.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tindrel/engine/internetchecksum.h"
#include "tindrel/engine/node.h"

namespace QD {

namespace {

constexpr std::uint8_t kTimeToLive = 128;

constexpr std::uint8_t kOptionEnd = 0;
constexpr std::uint8_t kOptionNoOperation = 1;
constexpr std::uint8_t kOptionMaxSegmentSize = 2;
constexpr std::uint8_t kMaxSegmentSizeLength = 4;

std::uint16_t byteSwapped(std::uint16_t value) noexcept {
    return static_cast<std::uint16_t>(value << 8 | value >> 8);
}

}  // namespace

EndpointInterface::IPv4Packet EndpointInterface::allocateIPv4Packet(const IPv4Address& source,
                                                                    const IPv4Address& destination,
                                                                    std::uint8_t protocol,
                                                                    std::size_t payloadSize) const {
    PacketBuffer buffer = allocateFrame(destination, payloadSize + IPv4Header::kSize);
    IPv4Header& header = buffer.write<IPv4Header>();
    header.setVersionAndLength(4, IPv4Header::kSize);
    header.typeOfService = 0;
    // The field holds 16 bits, so callers must keep payload plus header within 65535; the cast
    // would drop anything above.
    header.totalLength = static_cast<std::uint16_t>(payloadSize + IPv4Header::kSize);
    header.identification = 0;
    header.flagsAndOffset = IPv4Header::kDontFragment;
    header.timeToLive = kTimeToLive;
    header.protocol = protocol;
    // The checksum covers its own field, which has to be zero while the sum is taken.
    header.checksum = 0;
    header.source = source;
    header.destination = destination;
    InternetChecksum::store(&header.checksum, InternetChecksum::of(&header, IPv4Header::kSize));
    return IPv4Packet{std::move(buffer), header};
}

void EndpointInterface::sendICMPMessage(const IPv4Address& source, const IPv4Address& destination,
                                        std::uint8_t type, std::uint8_t code, std::uint16_t first,
                                        std::uint16_t second, const std::uint8_t* data,
                                        std::size_t length) const {
    constexpr std::size_t kICMPHeaderSize = 8;
    IPv4Packet packet = allocateIPv4Packet(source, destination, kProtocolICMP, length + kICMPHeaderSize);
    PacketBuffer& buffer = packet.buffer;
    const std::size_t start = buffer.position();
    buffer.writeValue(type);
    buffer.writeValue(code);
    // Placeholder for the checksum, which can be computed only once the data is in place.
    buffer.writeValue(NetworkU16(0));
    buffer.writeValue(NetworkU16(first));
    buffer.writeValue(NetworkU16(second));
    buffer.writeBytes(data, length);
    std::uint8_t* icmp = buffer.data() + start;
    InternetChecksum::store(icmp + 2, InternetChecksum::of(icmp, kICMPHeaderSize + length));
    // The position still marks the end of what was written, so the length is taken from it before
    // it is rewound to the ICMP header.
    buffer.setLength(buffer.position());
    buffer.setPosition(start);
    sendFrame(packet.header, std::move(buffer));
}

void EndpointInterface::sendTCPReset(const IPv4Address& source, const IPv4Address& destination,
                                     const TCPHeader& offending) const {
    IPv4Packet packet = allocateIPv4Packet(source, destination, kProtocolTCP, TCPHeader::kSize);
    PacketBuffer& buffer = packet.buffer;
    const std::size_t start = buffer.position();
    TCPHeader& reset = buffer.write<TCPHeader>();
    reset.sourcePort = offending.destinationPort.get();
    reset.destinationPort = offending.sourcePort.get();
    // The peer accepts a reset whose sequence number is the one it expects next, which is what it
    // last acknowledged.
    reset.sequenceNumber = offending.acknowledgmentNumber.get();
    if (offending.flags == TCPHeader::kSYN) {
        // The answer to a connection attempt acknowledges its SYN.
        reset.flags = TCPHeader::kRST | TCPHeader::kACK;
        // A SYN takes up one sequence number: a SYN with sequence 1000 is answered with
        // acknowledgment 1001.
        reset.acknowledgmentNumber = offending.sequenceNumber.get() + 1;
    } else {
        reset.flags = TCPHeader::kRST;
        // Without the ACK flag the receiver ignores this field.
        reset.acknowledgmentNumber = 0;
    }
    reset.setHeaderLength(TCPHeader::kSize);
    reset.window = 0;
    reset.checksum = 0;
    reset.urgentPointer = 0;

    // Pseudo-header: source, destination, a zero byte, the protocol and the TCP length.
    std::uint8_t pseudo[12];
    std::memcpy(pseudo, source.data(), 4);
    std::memcpy(pseudo + 4, destination.data(), 4);
    pseudo[8] = 0;
    pseudo[9] = kProtocolTCP;
    pseudo[10] = 0;
    pseudo[11] = static_cast<std::uint8_t>(TCPHeader::kSize);
    // The pseudo-header is summed but never sent. Its 12 bytes are an even count, so the TCP
    // header that follows in the running sum starts on a 16-bit word boundary.
    std::uint64_t sum = InternetChecksum::add(0, pseudo, sizeof(pseudo));
    sum = InternetChecksum::add(sum, &reset, TCPHeader::kSize);
    InternetChecksum::store(&reset.checksum, InternetChecksum::finish(sum));

    buffer.setLength(buffer.position());
    buffer.setPosition(start);
    sendFrame(packet.header, std::move(buffer));
}

// Expects the position at the TCP header. A size at or below kMaxSegmentSize stays as it is, and
// malformed options met before the size is found end in an exception.
void EndpointInterface::clampTcpMSS(PacketBuffer& packet) {
    const std::size_t start = packet.position();
    TCPHeader& tcp = packet.peek<TCPHeader>();
    // Tests the bit alone, so a SYN-ACK is clamped as well and both directions of a connection are
    // covered.
    if ((tcp.flags & TCPHeader::kSYN) == 0) {
        return;
    }
    const std::size_t headerLength = tcp.headerLength();
    if (headerLength < TCPHeader::kSize) {
        throw std::runtime_error("Invalid TCP header length");
    }
    // The byte at `offset` from the TCP header, within the buffer's length.
    const auto byteAt = [&](std::size_t offset) -> std::uint8_t& {
        // The header length is the sender's claim and may reach past the data present, so option
        // bytes are checked against the buffer.
        if (offset >= packet.length() - start) {
            throw std::out_of_range("Not enough space in PacketBuffer");
        }
        return packet.data()[start + offset];
    };
    std::size_t offset = TCPHeader::kSize;
    while (offset < headerLength) {
        const std::uint8_t kind = byteAt(offset);
        if (kind == kOptionEnd) {
            return;
        }
        if (kind == kOptionNoOperation) {
            ++offset;
            continue;
        }
        const std::size_t left = headerLength - offset;
        if (left < 2) {
            throw std::runtime_error("Invalid TCP option length");
        }
        const std::uint8_t length = byteAt(offset + 1);
        // The length counts the kind and length bytes themselves. A zero would keep the loop on
        // the same option forever, and one beyond what is left would reach into the payload.
        if (length < 2 || length > left) {
            throw std::runtime_error("Invalid TCP option length");
        }
        if (kind != kOptionMaxSegmentSize) {
            offset += length;
            continue;
        }
        if (length != kMaxSegmentSizeLength) {
            throw std::runtime_error("Invalid TCP MSS option length");
        }
        std::uint8_t& high = byteAt(offset + 2);
        std::uint8_t& low = byteAt(offset + 3);
        const auto value = static_cast<std::uint16_t>(high << 8 | low);
        if (value > kMaxSegmentSize) {
            high = static_cast<std::uint8_t>(kMaxSegmentSize >> 8);
            low = static_cast<std::uint8_t>(kMaxSegmentSize & 0xff);
            // The checksum sums 16-bit words from the header's first byte: a value at an odd
            // offset (after a single-byte option) straddles two of them and counts byte-swapped.
            const bool odd = (offset + 2) % 2 != 0;
            // The update needs just the old and new word, not the whole segment. With one
            // no-operation byte at offset 20 the value sits at 23, so 1460 (0x05b4) was summed as
            // 0xb405.
            tcp.checksum = InternetChecksum::update(tcp.checksum.get(), odd ? byteSwapped(value) : value,
                                                    odd ? byteSwapped(kMaxSegmentSize) : kMaxSegmentSize);
        }
        return;
    }
}

void EndpointInterface::sendTunnelMessage(Protocol::NodeId node, PacketBuffer&& packet) const {
    const std::size_t full = packet.length();
    if (full <= kMTU) {
        node_.send(node, Protocol::MsgType::Data, packet);
        return;
    }
    auto& header = *reinterpret_cast<IPv4Header*>(packet.data());
    const std::size_t headerLength = header.headerLength();
    if (headerLength < IPv4Header::kSize) {
        throw std::runtime_error("Failed to parse IPv4 packet");
    }
    if (full < headerLength) {
        throw std::out_of_range("Not enough space in PacketBuffer");
    }
    const std::size_t payload = full - headerLength;
    // Fragment offsets count units of 8 bytes, so each piece but the last must be a multiple of 8.
    // Were kMTU 1400 with a 20-byte header, 1380 would round down to 1376, and a payload of 3000
    // would go as 1376, 1376 and 248 bytes with offsets 0, 172 and 344. kMTU must exceed the
    // header by at least 8, or the loop would not advance.
    const std::size_t perPiece = (kMTU - headerLength) & ~std::size_t{7};
    const std::uint16_t flags = header.flagsAndOffset.get();
    // The packet may itself be a fragment: its own offset is added to that of each piece, and its
    // More Fragments bit is kept for the last one.
    const std::uint16_t baseOffset = flags & IPv4Header::kFragmentOffsetMask;
    const std::uint16_t lastMoreFragments = flags & IPv4Header::kMoreFragments;
    std::uint8_t* bytes = packet.data();

    for (std::size_t offset = 0; offset < payload; offset += perPiece) {
        const std::size_t size = std::min(perPiece, payload - offset);
        packet.setLength(full);
        // Each later piece moves down to sit right behind the header. It is no longer than the
        // offset it comes from, so payload still to be sent is not overwritten. This relies on
        // send leaving the header and the bytes past the piece unchanged.
        if (offset != 0) {
            std::memmove(bytes + headerLength, bytes + headerLength + offset, size);
        }
        packet.setLength(headerLength + size);
        const bool last = offset + size >= payload;
        header.totalLength = static_cast<std::uint16_t>(headerLength + size);
        header.flagsAndOffset = static_cast<std::uint16_t>(
            ((baseOffset + offset / 8) & IPv4Header::kFragmentOffsetMask) |
            (last ? lastMoreFragments : IPv4Header::kMoreFragments));
        // Length and offset differ from piece to piece, so the header checksum is computed anew
        // for each.
        header.checksum = 0;
        InternetChecksum::store(&header.checksum, InternetChecksum::of(bytes, headerLength));
        node_.send(node, Protocol::MsgType::Data, packet);
    }
    // Only the length comes back; the header and the start of the payload keep what the last
    // fragment put there.
    packet.setLength(full);
}

}  // namespace QD
