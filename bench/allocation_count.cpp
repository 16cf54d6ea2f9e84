// Global operator new that counts, for the "allocs" counters of the benchmarks, and the same count
// for OpenSSL's allocations. Kept apart from the benchmarks so that the compiler does not see these
// definitions inlined next to their uses.
#include "allocation_count.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include <openssl/crypto.h>

std::atomic<std::uint64_t> allocations{0};

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* pointer = std::malloc(size != 0 ? size : 1)) {
        return pointer;
    }
    throw std::bad_alloc();
}

void operator delete(void* pointer) noexcept {
    std::free(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept {
    std::free(pointer);
}

namespace {

void* countedMalloc(std::size_t size, const char*, int) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}

void* countedRealloc(void* pointer, std::size_t size, const char*, int) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(pointer, size);
}

void countedFree(void* pointer, const char*, int) {
    std::free(pointer);
}

}  // namespace

void countOpenSSLAllocations() {
    if (CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) != 1) {
        std::fprintf(stderr, "OpenSSL allocations are not counted\n");
    }
}
