#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "qd/octetarray.h"

namespace QD {

// A standard allocator that overwrites every block before it gives it back, so that a container
// that held a secret leaves no copy of it behind when it grows or goes.
template <typename T>
struct SecretAllocator {
    using value_type = T;

    SecretAllocator() noexcept = default;
    template <typename U>
    SecretAllocator(const SecretAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        detail::secureZero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }

    template <typename U>
    bool operator==(const SecretAllocator<U>&) const noexcept {
        return true;
    }
};

// Text that may hold a secret. Its short form lives inside the object and is not covered: wipe
// it with secureZero over data() and capacity() where that matters.
using SecretString = std::basic_string<char, std::char_traits<char>, SecretAllocator<char>>;

}  // namespace QD
