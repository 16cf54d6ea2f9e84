#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace QD::Protocol {

// An unsigned integer stored as little-endian bytes, byte-aligned, so that it can sit at any offset
// of a wire record without padding. Loads and stores are explicit byte shifts: the layout is the
// same on every host.
template <typename T>
class LittleEndian {
    static_assert(std::is_unsigned_v<T> && !std::is_same_v<T, bool>);

public:
    constexpr LittleEndian() noexcept = default;
    constexpr LittleEndian(T value) noexcept { set(value); }

    constexpr T get() const noexcept {
        T value = 0;
        for (std::size_t i = sizeof(T); i-- > 0;) {
            value = static_cast<T>(static_cast<T>(value << 8) | bytes_[i]);
        }
        return value;
    }

    constexpr void set(T value) noexcept {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bytes_[i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }

    constexpr LittleEndian& operator=(T value) noexcept {
        set(value);
        return *this;
    }
    constexpr operator T() const noexcept { return get(); }

    constexpr const std::uint8_t* data() const noexcept { return bytes_; }

private:
    std::uint8_t bytes_[sizeof(T)]{};
};

using U16 = LittleEndian<std::uint16_t>;
using U32 = LittleEndian<std::uint32_t>;
using U64 = LittleEndian<std::uint64_t>;

static_assert(sizeof(U16) == 2 && alignof(U16) == 1);
static_assert(sizeof(U32) == 4 && alignof(U32) == 1);
static_assert(sizeof(U64) == 8 && alignof(U64) == 1);
static_assert(std::is_trivially_copyable_v<U64> && std::is_standard_layout_v<U64>);
static_assert(U16(0x1234).get() == 0x1234 && U64(0x0102030405060708ULL).data()[0] == 0x08);

}  // namespace QD::Protocol
