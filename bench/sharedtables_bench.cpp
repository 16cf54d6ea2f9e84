#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "qd/sharedconcurrentmap.h"
#include "qd/threadlocalcopy.h"

namespace {

struct Record {
    explicit Record(std::uint64_t value) : value(value) {}
    std::uint64_t value;
};

using Table = QD::SharedConcurrentMap<std::uint64_t, Record>;

// A lookup that finds its key and holds the reference while the value is read, as the packet
// path does with a peer. Threads look up different keys of one table.
void mapLookup(benchmark::State& state) {
    static Table* table = nullptr;
    constexpr std::uint64_t kKeys = 4096;
    if (state.thread_index() == 0) {
        table = new Table(65536);
        for (std::uint64_t key = 0; key < kKeys; ++key) {
            table->try_emplace(key, key);
        }
    }
    std::uint64_t key = static_cast<std::uint64_t>(state.thread_index()) * 977;
    for (auto _ : state) {
        auto ref = table->at(key % kKeys);
        benchmark::DoNotOptimize(ref->value);
        key += 7;
    }
    if (state.thread_index() == 0) {
        delete table;
        table = nullptr;
    }
}
BENCHMARK(mapLookup)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Inserting and erasing one key: only pointers move, nothing is allocated.
void mapInsertErase(benchmark::State& state) {
    Table table(65536);
    std::uint64_t key = 0;
    for (auto _ : state) {
        table.try_emplace(key, key);
        table.erase(key);
        ++key;
    }
}
BENCHMARK(mapInsertErase);

// The read of a policy set or the orchestration node on a packet thread.
void threadLocalCopyRead(benchmark::State& state) {
    static QD::ThreadLocalCopy<std::vector<int>>* copy = nullptr;
    if (state.thread_index() == 0) {
        copy = new QD::ThreadLocalCopy<std::vector<int>>;
        copy->get();
        copy->publish(std::make_shared<std::vector<int>>(64, 1));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(copy->get()->size());
    }
    if (state.thread_index() == 0) {
        delete copy;
        copy = nullptr;
    }
}
BENCHMARK(threadLocalCopyRead)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
