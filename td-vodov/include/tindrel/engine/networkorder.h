#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace QD {

// A value in network byte order at any place of a byte buffer, aligned or not.
template <std::unsigned_integral T>
T loadNetworkOrder(const std::uint8_t* at) noexcept {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<T>(value << 8 | at[i]);
    }
    return value;
}

template <std::unsigned_integral T>
void storeNetworkOrder(std::uint8_t* at, T value) noexcept {
    for (std::size_t i = sizeof(T); i-- > 0;) {
        at[i] = static_cast<std::uint8_t>(value & 0xff);
        value = static_cast<T>(value >> 8);
    }
}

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

    T get() const noexcept { return loadNetworkOrder<T>(bytes_); }

    void set(T value) noexcept { storeNetworkOrder<T>(bytes_, value); }

private:
    std::uint8_t bytes_[sizeof(T)];
};

using NetworkU16 = NetworkOrder<std::uint16_t>;
using NetworkU32 = NetworkOrder<std::uint32_t>;

}  // namespace QD
