// Two packet threads judge both directions of the same connections while the event-loop thread
// sweeps the table and replaces the policies; every counted byte must come out in the events.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "manualclock.h"
#include "qd/eventloop.h"
#include "qd/ipv4prefix.h"
#include "testpackets.h"
#include "tindrel/engine/conntracker.h"
#include "tindrel/engine/tcpheader.h"

namespace {

using namespace std::chrono_literals;
using QD::ConnectionLogEntry;
using QD::ConnTracker;
using QD::IPv4Address;
using namespace QD::Test;

constexpr std::uint16_t kFlows = 64;
constexpr std::uint16_t kUdpFlows = 512;
// Each packet thread judges at least this many packets, and the policies change at least
// kMinChanges times meanwhile; a thread stops at kMaxPackets in any case.
constexpr std::uint64_t kMinPackets = 50000;
constexpr unsigned kMinChanges = 40;
constexpr std::uint64_t kMaxPackets = 20000000;
constexpr std::uint64_t kPacketBytes = 60;  // IPv4 and TCP headers and 20 bytes of data
const IPv4Address kClient("10.1.0.2");
const IPv4Address kServer("10.1.0.7");

ConnTracker::Policy loggedPolicy(std::uint16_t tcpPorts) {
    ConnTracker::Policy policy;
    policy.base = QD::IPv4Prefix::toHostOrder(IPv4Address("10.1.0.0"));
    policy.log = true;
    policy.destinations.set(7);
    policy.ports.emplace();
    policy.ports->set(53);
    for (std::uint16_t flow = 0; flow < tcpPorts; ++flow) {
        policy.ports->set(1000u + flow);
    }
    return policy;
}

std::vector<ConnTracker::Policy> policyList(std::uint16_t tcpPorts) {
    std::vector<ConnTracker::Policy> list;
    list.push_back(loggedPolicy(tcpPorts));
    return list;
}

struct ThreadResult {
    std::uint64_t allowedTcpBytes = 0;
    std::uint64_t badVerdicts = 0;
    std::atomic<std::uint64_t> packets{0};
};

TEST(ConnTrackerStress, PacketThreadsAndSweepAccountForEveryByte) {
    ManualClock clock(1000s);
    QD::EventLoop loop(clock);
    loop.step();
    std::mutex eventsMutex;
    std::vector<ConnectionLogEntry> events;
    ConnTracker tracker(loop);
    tracker.setLogCallback([&](const ConnectionLogEntry& entry) {
        std::lock_guard lock(eventsMutex);
        events.push_back(entry);
    });
    tracker.setPolicies(policyList(kFlows));

    // Established connections that were open before the start (plain ACKs, taken in by the grace
    // period), seen by the outgoing thread from the client and by the incoming thread from the
    // server; beside them short UDP flows that come and expire.
    std::atomic<bool> stop{false};
    const auto packetThread = [&](bool outgoing, ThreadResult& result) {
        std::vector<TestPacket> tcp;
        for (std::uint16_t flow = 0; flow < kFlows; ++flow) {
            const auto clientPort = static_cast<std::uint16_t>(40000 + flow);
            const auto serverPort = static_cast<std::uint16_t>(1000 + flow);
            tcp.push_back(
                outgoing
                    ? tcpPacket(kClient, clientPort, kServer, serverPort, QD::TCPHeader::kACK, 20)
                    : tcpPacket(kServer, serverPort, kClient, clientPort, QD::TCPHeader::kACK, 20));
        }
        TestPacket udp = udpPacket(kClient, 0, kServer, 53, 8);
        auto& udpSourcePort = *reinterpret_cast<QD::NetworkU16*>(udp.buffer.data() + 20);
        for (std::uint64_t i = 0; i < kMaxPackets && !stop.load(); ++i) {
            const TestPacket& packet = tcp[static_cast<std::size_t>(i) % kFlows];
            const ConnTracker::Verdict verdict =
                tracker.isForwardAllowed(packet.header(), packet.buffer);
            if (verdict >= ConnTracker::Allowed) {
                result.allowedTcpBytes += kPacketBytes;
            } else if (verdict != ConnTracker::Denied) {
                ++result.badVerdicts;
            }
            if (outgoing && i % 4 == 0) {
                udpSourcePort = static_cast<std::uint16_t>(20000 + (i / 64) % kUdpFlows);
                if (tracker.isForwardAllowed(udp.header(), udp.buffer) < ConnTracker::Allowed) {
                    ++result.badVerdicts;
                }
            }
            result.packets.store(i + 1, std::memory_order_relaxed);
        }
    };
    ThreadResult outgoing;
    ThreadResult incoming;
    std::thread out(packetThread, true, std::ref(outgoing));
    std::thread in(packetThread, false, std::ref(incoming));

    // The event-loop thread: sweep steps 100 ms apart, and every 500 ms of it half of the
    // connections lose their policy or get it back. The clock stays inside the grace period.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    const auto clockLimit = clock.now() + 3000s;
    unsigned steps = 0;
    unsigned changes = 0;
    bool half = false;
    const auto busy = [&] {
        return changes < kMinChanges || outgoing.packets.load() < kMinPackets ||
               incoming.packets.load() < kMinPackets;
    };
    while (busy() && std::chrono::steady_clock::now() < deadline) {
        if (clock.now() < clockLimit) {
            clock.advance(100ms);
            loop.step();
        } else {
            tracker.connectionTimer();
        }
        if (++steps % 5 == 0) {
            half = !half;
            tracker.setPolicies(policyList(half ? kFlows / 2 : kFlows));
            ++changes;
        }
    }
    const bool finished = !busy();
    stop.store(true);
    out.join();
    in.join();
    ASSERT_TRUE(finished) << "the run did not finish in time";
    EXPECT_EQ(outgoing.badVerdicts + incoming.badVerdicts, 0u);

    // No policy at all: each remaining connection ends at its next packet and reports its counts.
    tracker.setPolicies({});
    for (std::uint16_t flow = 0; flow < kFlows; ++flow) {
        const TestPacket last =
            tcpPacket(kClient, static_cast<std::uint16_t>(40000 + flow), kServer,
                      static_cast<std::uint16_t>(1000 + flow), QD::TCPHeader::kACK, 20);
        EXPECT_EQ(tracker.isForwardAllowed(last.header(), last.buffer), ConnTracker::Denied);
    }

    // Every byte counted under a positive verdict, and every packet that ended its connection,
    // is in exactly one event.
    std::lock_guard lock(eventsMutex);
    std::uint64_t reported = 0;
    for (const ConnectionLogEntry& entry : events) {
        ASSERT_EQ(entry.event, ConnectionLogEntry::TerminatedByPolicy);
        EXPECT_EQ(entry.tuple.src, kClient);
        reported += entry.received + entry.sent;
    }
    EXPECT_GT(events.size(), kFlows);  // connections were ended during the run, not only at the end
    EXPECT_EQ(reported,
              outgoing.allowedTcpBytes + incoming.allowedTcpBytes + kPacketBytes * events.size());
}

}  // namespace
