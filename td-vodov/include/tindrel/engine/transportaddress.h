#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "qd/ipv6address.h"
#include "qd/octetarray.h"

namespace QD {

// Where a node is reached: an IPv4 or IPv6 address and a UDP port in host order. The null address
// (kind 0) also stands for "no address": a relayed datagram, or no explicit destination.
struct TransportAddress {
    enum Kind : std::uint32_t { kNull = 0, kIPv4 = 1, kIPv6 = 2 };

    using SockAddr = std::variant<sockaddr_in, sockaddr_in6>;

    std::uint32_t kind = kNull;
    std::variant<IPv4Address, IPv6Address> address{};
    std::uint16_t port = 0;

    TransportAddress() noexcept = default;
    TransportAddress(const IPv4Address& ipv4, std::uint16_t port) noexcept
        : kind(kIPv4), address(ipv4), port(port) {}
    TransportAddress(const IPv6Address& ipv6, std::uint16_t port) noexcept
        : kind(kIPv6), address(ipv6), port(port) {}

    // "a.b.c.d:port" or "[ipv6]:port". Such a text without its port separator throws
    // std::invalid_argument "Unable to parse address string"; a malformed address throws the
    // address type's own error. The port is read as std::stoi reads it (leading blanks, a sign,
    // digits up to the first other character); without digits it throws std::invalid_argument
    // "port must be a number", outside 0 to 65535 std::out_of_range "port must be a whole number
    // from 0 to 65535". Any other text gives the null address.
    explicit TransportAddress(std::string_view text);

    bool isNull() const noexcept { return kind == kNull; }

    // "<Null>", "a.b.c.d:port" or the full IPv6 form without brackets, ':' and the port.
    std::string toString() const;

    // The system's socket address; with `ipv4Mapped`, an IPv4 address becomes ::ffff:a.b.c.d.
    // Throws std::runtime_error "Unsupported destination address" for the null address.
    SockAddr toSockAddr(bool ipv4Mapped) const;

    // Kind, address and port all equal.
    bool operator==(const TransportAddress& other) const noexcept;

    std::size_t hash() const noexcept;
};

}  // namespace QD

template <>
struct std::hash<QD::TransportAddress> {
    std::size_t operator()(const QD::TransportAddress& address) const noexcept {
        return address.hash();
    }
};

template <>
struct fmt::formatter<QD::TransportAddress> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const QD::TransportAddress& value, FormatContext& ctx) const {
        const std::string text = value.toString();
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
