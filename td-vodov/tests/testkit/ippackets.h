#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QD::Testkit {

// IPv4, TCP, UDP, ICMP and IPv6 packets built and checked byte by byte, independently of the
// node's own header views and checksum code.
namespace IP {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kICMP = 1;
constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;
constexpr std::uint8_t kICMPv6 = 58;

constexpr std::uint8_t kFIN = 0x01;
constexpr std::uint8_t kSYN = 0x02;
constexpr std::uint8_t kRST = 0x04;
constexpr std::uint8_t kPSH = 0x08;
constexpr std::uint8_t kACK = 0x10;

constexpr std::uint16_t kDF = 0x4000;
constexpr std::uint16_t kMF = 0x2000;

std::uint16_t get16(const Bytes& bytes, std::size_t at);
std::uint32_t get32(const Bytes& bytes, std::size_t at);
void put16(Bytes& bytes, std::size_t at, std::uint16_t value);
void put32(Bytes& bytes, std::size_t at, std::uint32_t value);

// The ones'-complement sum of big-endian 16-bit words, folded, not complemented.
std::uint16_t sum16(const std::uint8_t* data, std::size_t size, std::uint32_t start = 0);

// An IPv4 packet: a header of 20 bytes plus `options` (a multiple of 4) with a valid checksum,
// then `payload`.
Bytes ipv4(const std::string& source, const std::string& destination, std::uint8_t protocol,
           const Bytes& payload, std::uint16_t flagsAndOffset = 0, const Bytes& options = {},
           std::uint16_t identification = 0x1234);

// A TCP segment inside an IPv4 packet, with a valid TCP checksum. `options` are padded with
// end-of-options bytes to a multiple of 4.
struct TCP {
    std::uint16_t sourcePort = 40000;
    std::uint16_t destinationPort = 80;
    std::uint32_t sequence = 1000;
    std::uint32_t acknowledgment = 0;
    std::uint8_t flags = kSYN;
    Bytes options;
    std::size_t payload = 0;
};
Bytes tcp(const std::string& source, const std::string& destination, const TCP& segment,
          std::uint16_t flagsAndOffset = 0);
Bytes udp(const std::string& source, const std::string& destination, std::uint16_t sourcePort,
          std::uint16_t destinationPort, std::size_t payload = 0, std::uint16_t flagsAndOffset = 0);
Bytes icmpEcho(const std::string& source, const std::string& destination, std::uint16_t identifier,
               std::size_t payload = 0);

// Header fields of an IPv4 packet.
std::size_t headerLength(const Bytes& packet);
std::string sourceOf(const Bytes& packet);
std::string destinationOf(const Bytes& packet);

bool ipv4HeaderValid(const Bytes& packet);
// The transport checksum over the pseudo-header and the segment (TCP) or over the message (ICMP).
bool tcpChecksumValid(const Bytes& packet);
bool icmpChecksumValid(const Bytes& packet);
// The maximum-segment-size option of a TCP packet, if it has one.
std::optional<std::uint16_t> mssOf(const Bytes& packet);

// An IPv6 packet with a 40-byte header; `payloadLength` is what the header announces (the size of
// `payload` when not given).
Bytes ipv6(const std::string& source, const std::string& destination, std::uint8_t nextHeader,
           const Bytes& payload, std::optional<std::uint16_t> payloadLength = std::nullopt);
// A UDP datagram over IPv6 with a valid checksum.
Bytes udp6(const std::string& source, const std::string& destination, std::uint16_t sourcePort,
           std::uint16_t destinationPort, const Bytes& payload);
// An ICMPv6 echo request with a valid checksum.
Bytes icmpv6Echo(const std::string& source, const std::string& destination, std::uint16_t identifier,
                 std::uint16_t sequence);

}  // namespace IP

}  // namespace QD::Testkit
