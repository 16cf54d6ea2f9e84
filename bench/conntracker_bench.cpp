// The connection tracker's verdict per packet: for a packet of a remembered connection (the path
// of nearly every packet) and for the first packet of a new connection, on one packet thread and
// on two. Both directions of the remembered connections are judged on the two threads, as the
// tunnel's and the UDP socket's threads do. "allocs" counts heap allocations per packet.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "allocation_count.h"
#include "qd/eventloop.h"
#include "qd/ipv4prefix.h"
#include "segment.h"
#include "tindrel/engine/conntracker.h"

namespace {

using namespace std::chrono_literals;
using QD::ConnTracker;
using QD::IPv4Address;
using QD::Bench::Segment;

class FixedClock : public QD::EventLoop::Clock {
public:
    QD::EventLoop::TimePoint now() const override { return QD::EventLoop::TimePoint(1000s); }
};

const std::uint32_t kBase = QD::IPv4Prefix::toHostOrder(IPv4Address("10.1.0.0"));
constexpr std::uint16_t kFlows = 1024;

// A loop that has run once (so its coarse clock is set) and a tracker with a few policies of the
// usual shape; the last one admits the benchmark's traffic, so every check tries all of them.
struct Setup {
    Setup() {
        loop.step();
        std::vector<ConnTracker::Policy> policies;
        for (std::uint32_t i = 0; i < 8; ++i) {
            ConnTracker::Policy policy;
            policy.base = kBase;
            policy.log = true;
            policy.protocols.emplace(QD::BitVector{6, 17});
            policy.ports.emplace(QD::BitVector{22, 80, 443, 8080});
            policy.sources.emplace();
            for (std::uint32_t host = 0; host < 200; ++host) {
                policy.sources->set(host * 3 + i);
                policy.destinations.set(1000 + host * 7 + i);
            }
            policies.push_back(std::move(policy));
        }
        policies.back().sources.reset();
        policies.back().destinations.set(7);
        tracker.setPolicies(std::move(policies));
    }

    FixedClock clock;
    QD::EventLoop loop{clock};
    ConnTracker tracker{loop};
};

const IPv4Address kClient("10.1.0.2");
const IPv4Address kServer("10.1.0.7");

void reportAllocations(benchmark::State& state, std::uint64_t before) {
    if (state.thread_index() == 0) {
        const double packets = static_cast<double>(state.iterations()) * state.threads();
        state.counters["allocs"] = static_cast<double>(allocations.load() - before) / packets;
    }
}

// Thread 0 sends the clients' segments, thread 1 the servers' answers, over 1024 established
// connections. Thread 0 prepares everything, so that no thread allocates while others count.
void establishedConnection(benchmark::State& state) {
    static Setup* setup = nullptr;
    static std::vector<Segment>* directions = nullptr;  // [0] from the clients, [1] the answers
    if (state.thread_index() == 0) {
        setup = new Setup;
        directions = new std::vector<Segment>[2];
        for (std::uint16_t flow = 0; flow < kFlows; ++flow) {
            const auto port = static_cast<std::uint16_t>(40000 + flow);
            Segment syn(kClient, port, kServer, 443, QD::TCPHeader::kSYN);
            Segment synAck(kServer, 443, kClient, port, QD::TCPHeader::kSYN | QD::TCPHeader::kACK);
            setup->tracker.isForwardAllowed(syn.header(), syn.buffer);
            setup->tracker.isForwardAllowed(synAck.header(), synAck.buffer);
            directions[0].emplace_back(kClient, port, kServer, 443, QD::TCPHeader::kACK);
            directions[1].emplace_back(kServer, 443, kClient, port, QD::TCPHeader::kACK);
        }
    }
    const std::uint64_t before = allocations.load();
    // The shared objects are read only inside the loop, which starts once thread 0 is ready.
    const auto direction = static_cast<std::size_t>(state.thread_index() % 2);
    std::size_t next = static_cast<std::size_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        const Segment& segment = directions[direction][next++ % kFlows];
        benchmark::DoNotOptimize(setup->tracker.isForwardAllowed(segment.header(), segment.buffer));
    }
    reportAllocations(state, before);
    if (state.thread_index() == 0) {
        delete setup;
        setup = nullptr;
        delete[] directions;
        directions = nullptr;
    }
}
BENCHMARK(establishedConnection)->Threads(1)->Threads(2)->UseRealTime();

// Every packet a SYN of a new connection: a policy check, an insert and the entry's first update.
// A fixed number of iterations keeps the table from filling up.
void newConnection(benchmark::State& state) {
    static Setup* setup = nullptr;
    if (state.thread_index() == 0) {
        setup = new Setup;
    }
    const IPv4Address source =
        QD::IPv4Prefix::fromHostOrder(kBase + 2 + static_cast<std::uint32_t>(state.thread_index()));
    Segment syn(source, 0, kServer, 443, QD::TCPHeader::kSYN);
    std::uint16_t port = 0;
    const std::uint64_t before = allocations.load();
    for (auto _ : state) {
        syn.tcp().sourcePort = ++port;
        benchmark::DoNotOptimize(setup->tracker.isForwardAllowed(syn.header(), syn.buffer));
    }
    reportAllocations(state, before);
    if (state.thread_index() == 0) {
        delete setup;
        setup = nullptr;
    }
}
BENCHMARK(newConnection)->Threads(1)->Threads(2)->Iterations(30000)->UseRealTime();

// The policy check alone, as the status report asks it.
void policyCheck(benchmark::State& state) {
    Setup setup;
    const QD::ConnTuple tuple{kClient, kServer, 40000, 443, 6, true};
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup.tracker.isConnTupleAllowed(tuple, 0, false));
    }
}
BENCHMARK(policyCheck);

}  // namespace
