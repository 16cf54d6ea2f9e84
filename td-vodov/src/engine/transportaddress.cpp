/*
 * Converts an address and port from text into a value, and that value into display text, a socket
 * address or a hash. The constructor picks the alternative held in `address` and sets `kind` to
 * match; toString and toSockAddr branch on `kind` and then read that alternative, so the two must
 * agree. Equality and hash cover the same members, which keeps equal addresses on equal hashes.
 */
#include "tindrel/engine/transportaddress.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "tindrel/engine/checkednumber.h"

namespace QD {

namespace {

// Leading blanks and a sign are accepted and trailing characters ignored, as std::stoi reads it; a
// number that is no port is refused rather than cut to 16 bits.
std::uint16_t parsePort(std::string_view text) { return checkedLeadingNumber<std::uint16_t>(text, "port"); }

// The shifted terms carry the earlier state into each step, so the order of the values counts too.
std::uint64_t mix(std::uint64_t h, std::uint64_t value) noexcept {
    h ^= value + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

// Drawn once per process, on first use: hashes are comparable within one run but can differ
// between runs, so they must not be stored or sent.
std::uint64_t hashSeed() {
    static const std::uint64_t seed = std::random_device("/dev/urandom")();
    return seed;
}

}  // namespace

// Text in neither form leaves the members at their defaults without an error; within a recognised
// form, a missing port separator throws.
TransportAddress::TransportAddress(std::string_view text) {
    if (text.empty() || static_cast<unsigned char>(text.front()) > 0x7f) {
        return;
    }
    const char first = text.front();
    if (first >= '0' && first <= '9' && text.find('.') != std::string_view::npos) {
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            throw std::invalid_argument("Unable to parse address string");
        }
        const IPv4Address ipv4(text.substr(0, colon));
        const std::uint16_t parsedPort = parsePort(text.substr(colon + 1));
        kind = kIPv4;
        address = ipv4;
        port = parsedPort;
        return;
    }
    if (first == '[' && text.size() > 1) {
        // The bracket marks where the address's own colons end. In "[::1]:80" it is at 4, so the
        // address is the 3 characters from 1 and the port starts at 6.
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos) {
            throw std::invalid_argument("Unable to parse address string");
        }
        const IPv6Address ipv6(text.substr(1, close - 1));
        const std::uint16_t parsedPort = parsePort(text.substr(close + 2));
        kind = kIPv6;
        address = ipv6;
        port = parsedPort;
    }
}

std::string TransportAddress::toString() const {
    switch (kind) {
    case kNull:
        return "<Null>";
    case kIPv4:
        return fmt::format("{}:{}", std::get<IPv4Address>(address), port);
    case kIPv6:
        return fmt::format("{}:{}", std::get<IPv6Address>(address), port);
    default:
        return {};
    }
}

TransportAddress::SockAddr TransportAddress::toSockAddr(bool ipv4Mapped) const {
    if (kind == kIPv6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        std::memcpy(&sa.sin6_addr, std::get<IPv6Address>(address).data(), 16);
        return sa;
    }
    if (kind == kIPv4) {
        const IPv4Address& ipv4 = std::get<IPv4Address>(address);
        if (ipv4Mapped) {
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_port = htons(port);
            sa.sin6_addr.s6_addr[10] = 0xff;
            sa.sin6_addr.s6_addr[11] = 0xff;
            std::memcpy(&sa.sin6_addr.s6_addr[12], ipv4.data(), 4);
            return sa;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        std::memcpy(&sa.sin_addr, ipv4.data(), 4);
        return sa;
    }
    // SocketTransport::send converts before it locks or queues, so this throw leaves its queue
    // untouched.
    throw std::runtime_error("Unsupported destination address");
}

bool TransportAddress::operator==(const TransportAddress& other) const noexcept {
    return kind == other.kind && port == other.port && address == other.address;
}

std::size_t TransportAddress::hash() const noexcept {
    std::uint64_t h = mix(hashSeed(), kind);
    h = mix(h, port);
    h = mix(h, address.index());
    std::visit(
        [&h](const auto& a) {
            for (std::size_t i = 0; i < a.size(); ++i) {
                h = mix(h, a[i]);
            }
        },
        address);
    return static_cast<std::size_t>(h);
}

}  // namespace QD
