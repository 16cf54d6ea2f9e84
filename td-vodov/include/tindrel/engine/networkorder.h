#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace QD {

// An unsigned integer stored in network byte order (most significant byte first) without any
// alignment, so that it can sit at its place inside a wire header that is viewed in place.
// Reads and writes convert to and from host order.
template <std::unsigned_integral T>
class NetworkOrder {
public:
    NetworkOrder() noexcept = default;
    NetworkOrder(T value) noexcept { set(value); }

    NetworkOrder& operator=(T value) noexcept {
        set(value);
        return *this;
    }

    operator T() const noexcept { return get(); }

    T get() const noexcept {
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value = static_cast<T>(value << 8 | bytes_[i]);
        }
        return value;
    }

    void set(T value) noexcept {
        for (std::size_t i = sizeof(T); i-- > 0;) {
            bytes_[i] = static_cast<std::uint8_t>(value & 0xff);
            value = static_cast<T>(value >> 8);
        }
    }

private:
    std::uint8_t bytes_[sizeof(T)];
};

using NetworkU16 = NetworkOrder<std::uint16_t>;
using NetworkU32 = NetworkOrder<std::uint32_t>;

}  // namespace QD
