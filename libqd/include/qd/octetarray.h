#pragma once

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "qd/textutils.h"
#include "qd/tostringformatter.h"

namespace QD {

namespace detail {

[[noreturn]] void throwOctetParseError(std::string_view text);

// Overwrites bytes in a way the optimiser may not drop (the stores go through a volatile pointer).
inline void secureZero(void* data, std::size_t size) noexcept {
    auto* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

// The bytes of an array; the secret form wipes them on destruction. A base class rather than a
// constrained destructor keeps non-secret arrays trivially copyable with every compiler.
template <std::size_t N, bool secret>
struct OctetStorage {
    std::array<std::uint8_t, N> bytes_{};
};

template <std::size_t N>
struct OctetStorage<N, true> {
    OctetStorage() = default;
    OctetStorage(const OctetStorage&) = default;
    OctetStorage& operator=(const OctetStorage&) = default;
    ~OctetStorage() { secureZero(bytes_.data(), N); }

    std::array<std::uint8_t, N> bytes_{};
};

}  // namespace detail

// A fixed number of raw bytes with a fixed meaning. The tag keeps arrays of equal size but
// different meaning apart; separator and hex fix the text form; secret arrays wipe their bytes
// when destroyed and have no text form. Exactly N bytes, byte-aligned, so an array can sit inside
// wire layouts unchanged.
template <typename Tag, std::size_t N, char separator, bool hex, bool secret>
class OctetArray : private detail::OctetStorage<N, secret> {
    using detail::OctetStorage<N, secret>::bytes_;

public:
    static constexpr std::size_t kSize = N;

    OctetArray() noexcept = default;

    // The first N bytes at `bytes`.
    explicit OctetArray(const std::uint8_t* bytes) noexcept { std::memcpy(bytes_.data(), bytes, N); }

    explicit OctetArray(const std::array<std::uint8_t, N>& bytes) noexcept { bytes_ = bytes; }

    // Parses the text form; throws std::invalid_argument "Unable to parse octet string {}".
    explicit OctetArray(std::string_view text)
        requires(!secret)
    {
        if constexpr (hex) {
            parseHex(text);
        } else {
            parseDecimal(text);
        }
    }
    explicit OctetArray(const char* text)
        requires(!secret)
        : OctetArray(std::string_view(text)) {}
    explicit OctetArray(const std::string& text)
        requires(!secret)
        : OctetArray(std::string_view(text)) {}

    OctetArray(const OctetArray&) = default;
    OctetArray& operator=(const OctetArray&) = default;

    std::string toString() const
        requires(!secret)
    {
        if constexpr (hex && separator == 0) {
            return hexEncode(bytes_.data(), N);
        } else {
            std::string out;
            out.reserve(N * (hex ? 2 : 3) + (separator ? N : 0));
            [[maybe_unused]] std::string digits;
            if constexpr (hex) {
                digits = hexEncode(bytes_.data(), N);
            }
            for (std::size_t i = 0; i < N; ++i) {
                if (separator != 0 && i > 0) {
                    out.push_back(separator);
                }
                if constexpr (hex) {
                    out.append(digits, 2 * i, 2);
                } else {
                    char buffer[4];
                    auto result = std::to_chars(buffer, buffer + sizeof(buffer), bytes_[i]);
                    out.append(buffer, result.ptr);
                }
            }
            return out;
        }
    }

    // Byte-by-byte comparison from the first byte; stops at the first difference.
    bool operator==(const OctetArray& other) const noexcept { return bytes_ == other.bytes_; }

    bool isZero() const noexcept {
        for (std::uint8_t b : bytes_) {
            if (b != 0) {
                return false;
            }
        }
        return true;
    }

    static constexpr std::size_t size() noexcept { return N; }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }
    auto begin() noexcept { return bytes_.begin(); }
    auto end() noexcept { return bytes_.end(); }
    auto begin() const noexcept { return bytes_.begin(); }
    auto end() const noexcept { return bytes_.end(); }
    const std::array<std::uint8_t, N>& bytes() const noexcept { return bytes_; }

private:
    void parseHex(std::string_view text) {
        const std::size_t expected = separator != 0 ? 3 * N - 1 : 2 * N;
        if (text.size() != expected) {
            detail::throwOctetParseError(text);
        }
        std::size_t pos = 0;
        for (std::size_t i = 0; i < N; ++i) {
            if (separator != 0 && i > 0) {
                if (text[pos] != separator) {
                    detail::throwOctetParseError(text);
                }
                ++pos;
            }
            // strtol on the pair alone: either case, and its tolerance for a leading blank or
            // sign, is part of the accepted text form.
            char pair[3] = {text[pos], text[pos + 1], '\0'};
            char* end = nullptr;
            long value = std::strtol(pair, &end, 16);
            if (end != pair + 2) {
                detail::throwOctetParseError(text);
            }
            bytes_[i] = static_cast<std::uint8_t>(static_cast<unsigned long>(value) & 0xff);
            pos += 2;
        }
    }

    void parseDecimal(std::string_view text) {
        std::size_t pos = 0;
        for (std::size_t i = 0; i < N; ++i) {
            if (pos >= text.size()) {
                detail::throwOctetParseError(text);
            }
            if (i > 0) {
                if (text[pos] != separator) {
                    detail::throwOctetParseError(text);
                }
                ++pos;
            }
            std::size_t end = separator != 0 ? text.find(separator, pos) : std::string_view::npos;
            if (end == std::string_view::npos) {
                end = text.size();
            }
            const char* first = text.data() + pos;
            const char* last = text.data() + end;
            std::uint8_t value = 0;
            auto result = std::from_chars(first, last, value, 10);
            if (first == last || result.ec != std::errc() || result.ptr != last) {
                detail::throwOctetParseError(text);
            }
            bytes_[i] = value;
            pos = end;
        }
        if (pos != text.size()) {
            detail::throwOctetParseError(text);
        }
    }

};

namespace Protocol {
struct NodeIdTag {};
using NodeId = OctetArray<NodeIdTag, 8, 0, true, false>;
}  // namespace Protocol

struct IPv4AddressTag {};
using IPv4Address = OctetArray<IPv4AddressTag, 4, '.', false, false>;

struct MacAddressTag {};
using MacAddress = OctetArray<MacAddressTag, 6, ':', true, false>;

static_assert(sizeof(Protocol::NodeId) == 8 && alignof(Protocol::NodeId) == 1);
static_assert(std::is_trivially_copyable_v<Protocol::NodeId>);

// The bytes of any fixed-size object as lower-case hex digits, no separator.
template <typename T>
std::string toHexString(const T& object) {
    static_assert(std::is_trivially_copyable_v<T>);
    return hexEncode(reinterpret_cast<const std::uint8_t*>(&object), sizeof(T));
}

inline const IPv4Address kIPv4NullAddress{"0.0.0.0"};
inline const IPv4Address kIPv4LimitedBroadcast{"255.255.255.255"};
inline const MacAddress kEthernetBroadcast{"ff:ff:ff:ff:ff:ff"};

}  // namespace QD

template <typename Tag, std::size_t N, char Separator, bool Hex, bool Secret>
struct std::hash<QD::OctetArray<Tag, N, Separator, Hex, Secret>> {
    static std::uint64_t seed() {
        // One random seed per array type and process, drawn on first use.
        static const std::uint64_t value = std::random_device("/dev/urandom")();
        return value;
    }

    std::size_t operator()(const QD::OctetArray<Tag, N, Separator, Hex, Secret>& array) const noexcept {
        std::uint64_t h = seed();
        for (std::size_t i = 0; i < N; ++i) {
            h = ((h >> 2) + (h << 6) + array[i] + 0x9e3779b9ULL) ^ h;
        }
        return static_cast<std::size_t>(h);
    }
};

template <typename Tag, std::size_t N, char Separator, bool Hex>
struct fmt::formatter<QD::OctetArray<Tag, N, Separator, Hex, false>> : QD::ToStringFormatter {};
