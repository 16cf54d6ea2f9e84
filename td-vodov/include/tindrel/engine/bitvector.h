#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include <roaring/roaring.hh>

namespace QD {

// A compressed set of 32-bit numbers: the protocol, port and host sets of policies. The store
// grows with the numbers that are set, not with their size, so a set holding only bit 2^32 - 1 is
// as small as one holding only bit 0. Built once and then only read; reading from several threads
// at once is safe.
class BitVector {
public:
    BitVector() = default;
    BitVector(std::initializer_list<std::uint32_t> bits);

    BitVector(const BitVector&) = default;
    BitVector& operator=(const BitVector&) = default;
    BitVector(BitVector&&) noexcept = default;
    BitVector& operator=(BitVector&&) noexcept = default;

    void set(std::uint32_t bit) { bits_.add(bit); }
    bool test(std::uint32_t bit) const noexcept { return bits_.contains(bit); }

    bool empty() const noexcept { return bits_.isEmpty(); }
    std::uint64_t count() const noexcept { return bits_.cardinality(); }
    // The size of the compressed form in bytes.
    std::size_t compressedSize() const { return bits_.getSizeInBytes(); }

private:
    ::Roaring bits_;
};

}  // namespace QD
