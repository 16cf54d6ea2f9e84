// The heap allocations that the benchmarks' "allocs" counters count (allocation_count.cpp).
#pragma once

#include <atomic>
#include <cstdint>

// Every C++ allocation of the program, and OpenSSL's once countOpenSSLAllocations() has run.
extern std::atomic<std::uint64_t> allocations;

// Makes OpenSSL allocate through counting functions; to be called first in main, before OpenSSL
// has allocated anything. Says so on the error output when OpenSSL does not take them.
void countOpenSSLAllocations();
