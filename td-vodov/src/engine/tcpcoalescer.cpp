#include "tindrel/engine/tcpcoalescer.h"

#include <cstring>

#include "tindrel/engine/internetchecksum.h"

namespace QD {

namespace {

constexpr std::uint8_t kProtocolTCP = 6;
constexpr std::size_t kIPv4HeaderSize = 20;
constexpr std::size_t kTCPHeaderSize = 20;
constexpr std::uint8_t kACK = 0x10;
constexpr std::uint8_t kPSH = 0x08;
constexpr std::size_t kMaxSegments = 64;

std::uint16_t load16(const std::uint8_t* at) noexcept { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
std::uint32_t load32(const std::uint8_t* at) noexcept {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}
void put16(std::uint8_t* at, std::uint16_t value) noexcept {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

// The header lengths of a segment that may take part in a run, or 0.
std::size_t candidateHeaders(const std::uint8_t* p, std::size_t length) noexcept {
    if (length < kIPv4HeaderSize + kTCPHeaderSize || p[0] != 0x45 || p[9] != kProtocolTCP) {
        return 0;
    }
    if ((load16(p + 6) & 0x3fff) != 0 || load16(p + 2) != length) {
        return 0;  // fragments, and packets whose length does not match the write
    }
    const std::size_t tcpLength = static_cast<std::size_t>(p[kIPv4HeaderSize + 12] >> 4) * 4;
    const std::uint8_t flags = p[kIPv4HeaderSize + 13];
    if (tcpLength < kTCPHeaderSize || length <= kIPv4HeaderSize + tcpLength || (flags & ~kPSH) != kACK) {
        return 0;  // no payload, or a flag other than ACK and PSH
    }
    return kIPv4HeaderSize + tcpLength;
}

}  // namespace

TCPCoalescer::TCPCoalescer() : buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxSize)) {}

bool TCPCoalescer::start(const std::uint8_t* packet, std::size_t length) {
    const std::size_t headers = candidateHeaders(packet, length);
    if (headers == 0 || count_ != 0) {
        return false;
    }
    std::memcpy(buffer_.get(), packet, length);
    length_ = length;
    count_ = 1;
    ip_length_ = kIPv4HeaderSize;
    headers_ = headers;
    segment_size_ = length - headers;
    next_sequence_ = load32(packet + kIPv4HeaderSize + 4) + static_cast<std::uint32_t>(segment_size_);
    closed_ = (packet[kIPv4HeaderSize + 13] & kPSH) != 0;
    return true;
}

bool TCPCoalescer::append(const std::uint8_t* packet, std::size_t length) {
    if (count_ == 0 || closed_ || count_ >= kMaxSegments || candidateHeaders(packet, length) != headers_) {
        return false;
    }
    const std::uint8_t* held = buffer_.get();
    const std::size_t payload = length - headers_;
    if (payload > segment_size_ || length_ + payload > kMaxSize) {
        return false;
    }
    // IPv4: type of service, flags, time to live, protocol, addresses.
    if (packet[1] != held[1] || load16(packet + 6) != load16(held + 6) || packet[8] != held[8] ||
        std::memcmp(packet + 12, held + 12, 8) != 0) {
        return false;
    }
    const std::uint8_t* tcp = packet + ip_length_;
    const std::uint8_t* heldTcp = held + ip_length_;
    // Ports, then acknowledgment number, header length and window (flags apart), then options.
    if (std::memcmp(tcp, heldTcp, 4) != 0 || std::memcmp(tcp + 8, heldTcp + 8, 5) != 0 ||
        std::memcmp(tcp + 14, heldTcp + 14, 2) != 0 ||
        std::memcmp(tcp + kTCPHeaderSize, heldTcp + kTCPHeaderSize, headers_ - ip_length_ - kTCPHeaderSize) != 0) {
        return false;
    }
    if (load32(tcp + 4) != next_sequence_) {
        return false;
    }
    std::memcpy(buffer_.get() + length_, packet + headers_, payload);
    length_ += payload;
    ++count_;
    next_sequence_ += static_cast<std::uint32_t>(payload);
    if ((tcp[13] & kPSH) != 0) {
        buffer_[ip_length_ + 13] |= kPSH;
        closed_ = true;
    }
    if (payload < segment_size_) {
        closed_ = true;
    }
    return true;
}

std::size_t TCPCoalescer::take(VirtioNetHeader& header, const std::uint8_t*& bytes) {
    header = VirtioNetHeader{};
    bytes = buffer_.get();
    const std::size_t length = length_;
    if (count_ > 1) {
        std::uint8_t* p = buffer_.get();
        put16(p + 2, static_cast<std::uint16_t>(length));
        put16(p + 10, 0);
        InternetChecksum::store(p + 10, InternetChecksum::of(p, ip_length_));
        // The pseudo-header's sum, folded and not complemented: the kernel adds the segment.
        const std::size_t tcpLength = length - ip_length_;
        const std::uint8_t pseudo[4] = {0, kProtocolTCP, static_cast<std::uint8_t>(tcpLength >> 8),
                                        static_cast<std::uint8_t>(tcpLength)};
        const std::uint64_t sum = InternetChecksum::add(InternetChecksum::add(0, p + 12, 8), pseudo, sizeof(pseudo));
        const std::uint16_t folded = static_cast<std::uint16_t>(~InternetChecksum::finish(sum));
        InternetChecksum::store(p + ip_length_ + 16, folded);
        header.flags = VirtioNetHeader::kNeedsChecksum;
        header.gso_type = VirtioNetHeader::kGSOTCPv4;
        header.header_length = static_cast<std::uint16_t>(headers_);
        header.gso_size = static_cast<std::uint16_t>(segment_size_);
        header.checksum_start = static_cast<std::uint16_t>(ip_length_);
        header.checksum_offset = 16;
    }
    count_ = 0;
    length_ = 0;
    closed_ = false;
    return length;
}

}  // namespace QD
