// What the node's tables cost in memory: the bytes of one entry of the peer table and of the
// connection tracker's table, the resident memory that a client node adds to its process when it
// is built and idle, and what each peer and each tracked connection adds as the tables fill.
// Resident memory is read from /proc/self/statm around each step (one thread, nothing else
// running), so the figures are what the system has committed, not what was asked for.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "qd/eventloop.h"
#include "qd/ipv4prefix.h"
#include "qd/log.h"
#include "qd/systemclock.h"
#include "segment.h"
#include "testkit/testnode.h"
#include "tindrel/engine/conntracker.h"
#include "tindrel/engine/node.h"

namespace {

using namespace QD;

double residentMB() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) / (1024.0 * 1024.0);
}

}  // namespace

int main() {
    Log::log_threshold.store(Log::Error);
    std::printf("Table entries (capacity %zu each; buckets, entries and free queue are committed as they are used)\n",
                Node::kPeerTableSize);
    std::printf("  peer table entry          %5zu bytes + 16 (bucket) + 4 (free queue); the Peer, %zu bytes, is\n"
                "                                  allocated when the entry is taken and freed when it is reclaimed\n",
                sizeof(Node::PeerMap::Entry), sizeof(Peer));
    std::printf("  connection table entry    %5zu bytes + 16 (bucket) + 4 (free queue), record inline\n",
                sizeof(ConnTracker::Table::Entry));

    SystemClock clock;
    EventLoop loop(clock);
    loop.step();
    const double base = residentMB();
    auto node = std::make_unique<Testkit::TestNode>(loop, Node::Role::Client, Testkit::nodeId(1), 0,
                                                    Testkit::TestNode::Transport::Fake);
    loop.step();
    const double idle = residentMB();
    std::printf("\nClient node (fake transport and tunnel device), resident memory added to the process\n");
    std::printf("  built and idle            %8.2f MB\n", idle - base);

    constexpr int kPeers = 2000;
    OrchestrationClient::NodeMetaMap directory;
    for (int i = 0; i < kPeers; ++i) {
        NodeMeta meta;
        meta.id = Testkit::nodeId(0x1000 + static_cast<std::uint64_t>(i));
        meta.name = "peer";
        directory.emplace(meta.id, meta);
    }
    node->node().orchestrationClient().publishNodeMeta(std::move(directory));
    const double beforePeers = residentMB();
    int created = 0;
    for (int i = 0; i < kPeers; ++i) {
        created += node->node().peer(Testkit::nodeId(0x1000 + static_cast<std::uint64_t>(i)), true) ? 1 : 0;
    }
    const double withPeers = residentMB();
    std::printf("  %5d peers               %8.2f MB   %6.0f bytes per peer\n", created, withPeers - beforePeers,
                created ? (withPeers - beforePeers) * 1024 * 1024 / created : 0.0);

    ConnTracker& tracker = node->node().connTracker();
    Testkit::allowTo(tracker, {IPv4Address("10.1.0.7")});
    constexpr int kConnections = 20000;
    const double beforeConnections = residentMB();
    for (int i = 0; i < kConnections; ++i) {
        const IPv4Address source = IPv4Prefix::fromHostOrder(IPv4Prefix::toHostOrder(IPv4Address("10.1.0.2")) +
                                                             static_cast<std::uint32_t>(i / 50000));
        const Bench::Segment syn(source, static_cast<std::uint16_t>(1024 + i % 50000), IPv4Address("10.1.0.7"), 443,
                                 TCPHeader::kSYN);
        tracker.isForwardAllowed(syn.header(), syn.buffer);
    }
    const double withConnections = residentMB();
    std::printf("  %5d connections         %8.2f MB   %6.0f bytes per connection\n", kConnections,
                withConnections - beforeConnections,
                (withConnections - beforeConnections) * 1024 * 1024 / kConnections);
    node.reset();
    return 0;
}
