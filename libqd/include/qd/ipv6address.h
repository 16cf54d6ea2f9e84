#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "qd/tostringformatter.h"

namespace QD {

// 16 bytes in network order.
class IPv6Address {
public:
    IPv6Address() noexcept = default;
    // Any text the system's inet_pton accepts for AF_INET6; throws std::runtime_error
    // "IPv6Address: failed to parse string" otherwise.
    explicit IPv6Address(std::string_view text);
    explicit IPv6Address(const std::uint8_t* bytes) noexcept;
    explicit IPv6Address(const std::array<std::uint8_t, 16>& bytes) noexcept : bytes_(bytes) {}

    // Eight groups of four hex digits joined by ':', never shortened.
    std::string toString() const;

    bool operator==(const IPv6Address& other) const noexcept { return bytes_ == other.bytes_; }

    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
    static constexpr std::size_t size() noexcept { return 16; }

    // Bytes 0-7 and 8-15 as big-endian numbers.
    std::uint64_t high() const noexcept;
    std::uint64_t low() const noexcept;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

static_assert(sizeof(IPv6Address) == 16 && alignof(IPv6Address) == 1);

}  // namespace QD

template <>
struct fmt::formatter<QD::IPv6Address> : QD::ToStringFormatter {};
