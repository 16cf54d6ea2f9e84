// Packet input into the userspace stack in bursts: what the control tunnel's receive thread does
// when a peer sends a window's worth of segments at once. Two ways are measured:
//   Queued: each packet is handed to the stack's thread through its message box (what the
//           threaded front end does when input is not processed under the core lock); a full box
//           refuses the packet.
//   Locked: LWIPInterface::input, which processes the packet on the calling thread under the core
//           lock (the configuration the node uses).
// Counters: delivered and dropped packets per burst.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <lwip/tcpip.h>
#include <lwip/udp.h>

#include "tindrel/engine/lwipinterface.h"

namespace {

const QD::IPv6Address kControl{"fc11:2233:4455:6677:8899:aabb:ccdd:eeff"};
const QD::IPv6Address kPeer{"fc11:2233:4455:6677::9"};
constexpr std::uint16_t kPort = 7100;

std::vector<std::uint8_t> udpPacket(std::size_t payload_size) {
    const std::size_t udp_length = 8 + payload_size;
    std::vector<std::uint8_t> packet(40 + udp_length, 0);
    packet[0] = 0x60;
    packet[4] = static_cast<std::uint8_t>(udp_length >> 8);
    packet[5] = static_cast<std::uint8_t>(udp_length);
    packet[6] = 17;
    packet[7] = 64;
    std::memcpy(&packet[8], kPeer.data(), 16);
    std::memcpy(&packet[24], kControl.data(), 16);
    std::uint8_t* udp = &packet[40];
    udp[0] = 0x13;
    udp[1] = 0x88;
    udp[2] = static_cast<std::uint8_t>(kPort >> 8);
    udp[3] = static_cast<std::uint8_t>(kPort);
    udp[4] = static_cast<std::uint8_t>(udp_length >> 8);
    udp[5] = static_cast<std::uint8_t>(udp_length);
    for (std::size_t i = 0; i < payload_size; ++i) {
        udp[8 + i] = static_cast<std::uint8_t>(i);
    }
    std::uint32_t sum = 0;
    auto add = [&sum](const std::uint8_t* bytes, std::size_t size) {
        for (std::size_t i = 0; i < size; i += 2) {
            sum += static_cast<std::uint32_t>(bytes[i]) << 8;
            if (i + 1 < size) {
                sum += bytes[i + 1];
            }
        }
    };
    add(&packet[8], 32);
    sum += static_cast<std::uint32_t>(udp_length) + 17;
    add(udp, udp_length);
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    const auto checksum = static_cast<std::uint16_t>(~sum);
    udp[6] = static_cast<std::uint8_t>(checksum >> 8);
    udp[7] = static_cast<std::uint8_t>(checksum);
    return packet;
}

// The interface and a UDP receiver on the control address, counting what arrives.
struct Stack {
    Stack() {
        iface.addIPv6Address(kControl);
        QD::LWIPCoreLock core;
        pcb = udp_new_ip_type(IPADDR_TYPE_V6);
        const ip_addr_t local = QD::LWIPInterface::toLWIPAddress(kControl);
        udp_bind(pcb, &local, kPort);
        udp_recv(
            pcb,
            [](void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) {
                pbuf_free(p);
                static_cast<std::atomic<long>*>(arg)->fetch_add(1, std::memory_order_relaxed);
            },
            &delivered);
    }
    ~Stack() {
        QD::LWIPCoreLock core;
        udp_remove(pcb);
    }

    // Returns once the stack's thread has handled everything queued before.
    static void drain() {
        struct Waiter {
            std::mutex mutex;
            std::condition_variable cond;
            bool done = false;
        } waiter;
        tcpip_callback(
            [](void* arg) {
                auto* w = static_cast<Waiter*>(arg);
                std::lock_guard lock(w->mutex);
                w->done = true;
                w->cond.notify_one();
            },
            &waiter);
        std::unique_lock lock(waiter.mutex);
        waiter.cond.wait(lock, [&] { return waiter.done; });
    }

    QD::LWIPInterface iface;
    struct udp_pcb* pcb = nullptr;
    std::atomic<long> delivered{0};
};

Stack& stack() {
    static Stack instance;
    return instance;
}

struct pbuf* toPbuf(const std::vector<std::uint8_t>& packet) {
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_POOL);
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
    return p;
}

struct QueuedPacket {
    struct pbuf* p;
    struct netif* netif;
};

void QueuedInput(benchmark::State& state) {
    Stack& s = stack();
    const auto packet = udpPacket(1200);
    const long burst = state.range(0);
    long sent = 0;
    long dropped = 0;
    const long before = s.delivered.load();
    for (auto _ : state) {
        for (long i = 0; i < burst; ++i) {
            auto* queued = new QueuedPacket{toPbuf(packet), s.iface.lwipNetif()};
            const err_t result = tcpip_try_callback(
                [](void* arg) {
                    auto* q = static_cast<QueuedPacket*>(arg);
                    if (ip_input(q->p, q->netif) != ERR_OK) {
                        pbuf_free(q->p);
                    }
                    delete q;
                },
                queued);
            if (result != ERR_OK) {
                pbuf_free(queued->p);
                delete queued;
                ++dropped;
            }
            ++sent;
        }
        Stack::drain();
    }
    const long delivered = s.delivered.load() - before;
    state.counters["delivered_per_burst"] = static_cast<double>(delivered) / state.iterations();
    state.counters["dropped_per_burst"] = static_cast<double>(dropped) / state.iterations();
    state.counters["delivered_fraction"] = static_cast<double>(delivered) / static_cast<double>(sent);
    state.SetItemsProcessed(sent);
}

void LockedInput(benchmark::State& state) {
    Stack& s = stack();
    auto packet = udpPacket(1200);
    const long burst = state.range(0);
    long sent = 0;
    const long before = s.delivered.load();
    for (auto _ : state) {
        for (long i = 0; i < burst; ++i) {
            s.iface.input(QD::PacketBuffer(packet.data(), packet.size(), [](std::uint8_t*) {}));
            ++sent;
        }
        Stack::drain();
    }
    const long delivered = s.delivered.load() - before;
    state.counters["delivered_per_burst"] = static_cast<double>(delivered) / state.iterations();
    state.counters["dropped_per_burst"] = static_cast<double>(sent - delivered) / state.iterations();
    state.counters["delivered_fraction"] = static_cast<double>(delivered) / static_cast<double>(sent);
    state.SetItemsProcessed(sent);
}

// 860 packets: a full 1 MiB receive window of 1220-byte segments.
BENCHMARK(QueuedInput)->Arg(64)->Arg(127)->Arg(256)->Arg(860);
BENCHMARK(LockedInput)->Arg(64)->Arg(127)->Arg(256)->Arg(860);

}  // namespace

BENCHMARK_MAIN();
