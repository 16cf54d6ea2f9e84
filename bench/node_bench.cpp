// Data through two nodes: a client sends tunnelled IPv4 packets of 64, 512 and 1280 bytes to an
// orchestrator-role node, which decrypts them into its tunnel device after the policy check.
//
// BM_NodeDataInProcess runs both nodes on one thread over an in-memory transport that copies each
// datagram once, as the kernel would: "cycles/packet" is the whole send and receive path, "aes
// share" the part of it that the AES-GCM encryption and decryption of the same sizes alone take,
// "allocs" the heap allocations per packet (C++ and OpenSSL).
//
// BM_NodeDataLoopbackUDP runs them with their packet threads on loopback UDP: "packets/s" counts
// what reached the receiving tunnel device, in bursts that wait for delivery, "lost" the packets
// that did not arrive within the burst's time.
#include <x86intrin.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "allocation_count.h"
#include "qd/log.h"
#include "qd/socket.h"
#include "qd/systemclock.h"
#include "queuetransport.h"
#include "testkit/fakeidentity.h"
#include "testkit/testnode.h"
#include "tindrel/engine/bufferpool.h"
#include "tindrel/engine/node.h"
#include "tindrel/engine/sockettransport.h"

namespace {

using namespace QD;
using namespace std::chrono_literals;
using Testkit::nodeId;

// Both nodes and the test packets must agree on these two: packets go from the first to the
// second, the server maps the first to the client's id, and its policy and endpoint accept only
// the second as destination.
const IPv4Address kClientEndpoint("10.1.0.1");
const IPv4Address kServerEndpoint("10.1.0.2");

// A tunnel device that only counts what is written to it; its frames come from a pool, as the
// system's devices' do.
class CountingTunDevice : public TunDevice {
public:
    PacketBuffer allocateSendBuffer(std::size_t size) override { return pool_.take(size); }
    void addIPv4Address(const IPv4Address&, unsigned) override {}
    void addIPv6Address(const IPv6Address&) override {}
    void setDNSServer(const IPv4Address&, std::vector<std::string>) override {}
    void setProxyDomains(std::string, std::vector<std::string>, std::vector<Proxy>) override {}
    // The packet is not moved from here, so its buffer stays with the caller's object.
    // DoNotOptimize makes the data pointer count as used.
    void send(PacketBuffer&& packet) override {
        benchmark::DoNotOptimize(packet.data());
        // Relaxed is enough because readers need the number alone and read no other data on the
        // strength of it.
        written.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<std::uint64_t> written{0};

private:
    BufferPool pool_{2048, 256};
};

// The receiving node's endpoint: frames for its one address, straight to its tunnel device.
class BenchEndpoint : public EndpointInterface {
public:
    using EndpointInterface::EndpointInterface;
    IPv4Prefix subnet() const override { return IPv4Prefix(); }
    void setEndpoints(MappingMode, IPv4Prefix, const std::vector<EndpointConfiguration>&, nlohmann::json) override {}
    void setDNSSettings(IPv4Address, std::vector<std::string>) override {}
    // Any destination but the server's address throws. The frame comes from the device that
    // sendFrame later writes it to.
    PacketBuffer allocateFrame(const IPv4Address& destination, std::size_t size) const override {
        if (!(destination == kServerEndpoint)) {
            throw std::runtime_error("TunEndpointInterface: Invalid destination");
        }
        return node_.tunDevice().allocateSendBuffer(size);
    }
    void sendFrame(IPv4Header&, PacketBuffer&& frame) const override { node_.tunDevice().send(std::move(frame)); }
};

using Bench::QueueTransport;

// A client and an orchestrator-role node with a Connected session, data allowed to the latter.
struct NodePair {
    // Ids, keys and the server's port are copied into the two NodeMeta records first, because the
    // identities and transports are moved into the nodes further down and cannot be read here
    // afterwards.
    NodePair(EventLoop& loop, std::unique_ptr<Transport> clientTransport, std::unique_ptr<Transport> serverTransport,
             std::shared_ptr<IOThreadSet> clientThreads, std::shared_ptr<IOThreadSet> serverThreads) {
        auto clientIdentity = std::make_unique<Testkit::FakeIdentity>(nodeId(0x200), Testkit::testNetworkId(), 2);
        auto serverIdentity = std::make_unique<Testkit::FakeIdentity>(nodeId(0x100), Testkit::testNetworkId(), 0);
        NodeMeta clientMeta;
        clientMeta.id = clientIdentity->id();
        clientMeta.public_key = clientIdentity->registrationKeyPair().public_key;
        NodeMeta serverMeta;
        serverMeta.id = serverIdentity->id();
        serverMeta.public_key = serverIdentity->signingKey().public_key;
        serverMeta.is_orchestrator = true;
        // Read from the transport rather than passed in, since the UDP benchmark asks for port 0
        // and does not know the number beforehand.
        serverMeta.transport_address = TransportAddress(IPv4Address("127.0.0.1"), serverTransport->port());
        auto tun = std::make_unique<CountingTunDevice>();
        // Kept as a plain pointer before ownership goes to the server node, so it is valid only
        // while that node lives.
        server_tun = tun.get();
        server = Node::create<BenchEndpoint>(Node::Role::Orchestrator, std::move(serverThreads), std::move(serverTransport),
                                             std::move(tun), std::move(serverIdentity), loop);
        client = Node::create<BenchEndpoint>(Node::Role::Client, std::move(clientThreads), std::move(clientTransport),
                                             std::make_unique<CountingTunDevice>(), std::move(clientIdentity), loop);
        // The server gets the client's public key and the owner of the source address, then the
        // policy for the destination. The client learns of the server last, when the server is
        // already set up.
        server->orchestrationClient().publishNodeMeta({{clientMeta.id, clientMeta}});
        server->orchestrationClient().publishEndpointNodes({{kClientEndpoint, clientMeta.id}});
        ConnTracker::Policy policy;
        policy.destinations.set(IPv4Prefix::toHostOrder(kServerEndpoint));
        std::vector<ConnTracker::Policy> policies;
        policies.push_back(std::move(policy));
        server->connTracker().setPolicies(std::move(policies));
        client->setOrchestrators({serverMeta});
        server_id = serverMeta.id;
        client_id = clientMeta.id;
    }

    // Both ends are checked because one side can finish the handshake before the other. A peer
    // that is not in the table yet counts as not connected.
    bool connected() {
        const auto a = client->peers().at(server_id);
        const auto b = server->peers().at(client_id);
        return a && b && a->state() == Peer::State::Connected && b->state() == Peer::State::Connected;
    }

    // Wraps the vector's memory with a deleter that does nothing, so one packet serves every
    // iteration without a copy here. The vector must outlive any use of that buffer.
    void send(std::vector<std::uint8_t>& packet) {
        client->send(server_id, Protocol::MsgType::Data,
                     PacketBuffer(packet.data(), packet.size(), [](std::uint8_t*) {}));
    }

    // Members are destroyed in reverse order, so the client goes before the server.
    std::unique_ptr<Node> server;
    std::unique_ptr<Node> client;
    CountingTunDevice* server_tun = nullptr;
    Protocol::NodeId server_id;
    Protocol::NodeId client_id;
};

// Cycles that one encryption and one decryption of `size` bytes take with the session ciphers.
double aesCyclesPerPacket(std::size_t size) {
    std::uint8_t keyBytes[32] = {1, 2, 3};
    const Crypto::AES256_GCM::Key key(keyBytes);
    Crypto::AES256_GCM::Encryptor encryptor;
    Crypto::AES256_GCM::Decryptor decryptor;
    encryptor.setKey(key);
    decryptor.setKey(key);
    std::vector<std::uint8_t> plain(size + 2, 0x11);
    // Room for the 16-byte GCM tag: a size of 64 gives 66 bytes of plaintext and 82 sealed.
    std::vector<std::uint8_t> sealed(size + 2 + 16);
    std::vector<std::uint8_t> opened(size + 2);
    constexpr int kRounds = 20000;
    const std::uint64_t start = __rdtsc();
    for (int i = 0; i < kRounds; ++i) {
        {
            // The number differs in each round, as GCM must not reuse a nonce under one key, and
            // the decryptor below gets the same one, without which the tag would not verify. The
            // inner block ends this message before decryption starts.
            auto message = encryptor.init(static_cast<std::uint64_t>(i) + 16);
            encryptor.encryptBlock(sealed.data(), sealed.size(), plain.data(), plain.size(), true);
        }
        auto message = decryptor.init(static_cast<std::uint64_t>(i) + 16);
        decryptor.decryptBlock(opened.data(), opened.size(), sealed.data(), sealed.size(), true);
    }
    return static_cast<double>(__rdtsc() - start) / kRounds;
}

// Everything happens on the calling thread: a send puts the datagram in the other end's queue, and
// pumping that end runs the receiving node up to its tunnel device.
void BM_NodeDataInProcess(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    SystemClock clock;
    EventLoop loop(clock);
    loop.step();  // the coarse clock
    auto clientTransport = std::make_unique<QueueTransport>(5001);
    auto serverTransport = std::make_unique<QueueTransport>(5002);
    QueueTransport* clientEnd = clientTransport.get();
    QueueTransport* serverEnd = serverTransport.get();
    // Linked before the nodes exist, because QueueTransport::send follows this pointer without a
    // check.
    clientEnd->other = serverEnd;
    serverEnd->other = clientEnd;
    // These thread sets are never started here, unlike in the UDP benchmark.
    NodePair pair(loop, std::move(clientTransport), std::move(serverTransport), std::make_shared<IOThreadSet>(2, &loop),
                  std::make_shared<IOThreadSet>(2, &loop));
    pair.client->peers().at(pair.server_id)->sendHello(TransportAddress(), true);
    // The hello waits in the server's queue, so the server's pump takes it in and an answer is
    // delivered by the client's pump in the next round. The limit of 100 rounds ends a handshake
    // that fails.
    for (int i = 0; i < 100 && !pair.connected(); ++i) {
        clientEnd->pump();
        serverEnd->pump();
    }
    if (!pair.connected()) {
        state.SkipWithError("no session");
        return;
    }
    // 28 is the 20-byte IPv4 header plus the 8-byte UDP header, so size 64 carries 36 bytes of
    // payload.
    std::vector<std::uint8_t> packet = Testkit::udpPacket(kClientEndpoint, kServerEndpoint, size - 28);
    // Sampled after the handshake, so that its traffic is left out of the differences below.
    const std::uint64_t writtenBefore = pair.server_tun->written.load();
    const std::uint64_t allocationsBefore = allocations.load();
    const std::uint64_t start = __rdtsc();
    for (auto _ : state) {
        pair.send(packet);
        serverEnd->pump();
    }
    const double cycles = static_cast<double>(__rdtsc() - start);
    const auto delivered = pair.server_tun->written.load() - writtenBefore;
    // Each iteration must deliver exactly one packet, otherwise the cycles per packet would
    // include packets that went only part of the way.
    if (delivered != static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("packets were lost");
        return;
    }
    const double perPacket = cycles / static_cast<double>(state.iterations());
    state.counters["cycles/packet"] = perPacket;
    // Measured separately after the timed loop: 500 cycles of AES against 2000 for the whole path
    // would give 0.25.
    state.counters["aes share"] = aesCyclesPerPacket(size) / perPacket;
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - allocationsBefore),
                                                  benchmark::Counter::kAvgIterations);
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The packet threads do the receiving, so this thread sends a burst and then watches the server
// device's counter.
void BM_NodeDataLoopbackUDP(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    SystemClock clock;
    EventLoop loop(clock);
    loop.step();
    // Each set is shared by a node and its transport, and the local pointer keeps it alive after
    // the node is reset.
    auto clientThreads = std::make_shared<IOThreadSet>(2, &loop);
    auto serverThreads = std::make_shared<IOThreadSet>(2, &loop);
    auto clientTransport = std::make_unique<SocketTransport>(clientThreads, 0);
    auto serverTransport = std::make_unique<SocketTransport>(serverThreads, 0);
    NodePair pair(loop, std::move(clientTransport), std::move(serverTransport), clientThreads, serverThreads);
    // Started only when both nodes are fully configured.
    clientThreads->startThreads();
    serverThreads->startThreads();
    pair.client->peers().at(pair.server_id)->sendHello(TransportAddress(), true);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pair.connected() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    if (!pair.connected()) {
        state.SkipWithError("no session");
        return;
    }
    std::vector<std::uint8_t> packet = Testkit::udpPacket(kClientEndpoint, kServerEndpoint, size - 28);
    constexpr int kBurst = 32;
    std::uint64_t expected = pair.server_tun->written.load();
    std::uint64_t lost = 0;
    const std::uint64_t first = expected;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            pair.send(packet);
        }
        // If 30 of the first 32 packets arrive within 200 ms, lost grows by 2 and expected drops
        // from 32 to 30 (counted from the start value), so the next burst waits for 62 and not for
        // the two missing ones.
        expected += kBurst;
        const auto until = std::chrono::steady_clock::now() + 200ms;
        while (pair.server_tun->written.load() < expected && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        const std::uint64_t arrived = pair.server_tun->written.load();
        if (arrived < expected) {
            lost += expected - arrived;
            expected = arrived;
        }
    }
    // Taken from the counter, as one iteration stands for up to 32 packets.
    const auto delivered = pair.server_tun->written.load() - first;
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    state.counters["lost"] = static_cast<double>(lost);
    state.SetBytesProcessed(static_cast<std::int64_t>(delivered * size));
    // Every read through server_tun has to come before this, since the device goes with the server
    // node.
    pair.client.reset();
    pair.server.reset();
}

BENCHMARK(BM_NodeDataInProcess)->Arg(64)->Arg(512)->Arg(1280);
// Wall time, because this thread's CPU time would leave out the work of the packet threads.
BENCHMARK(BM_NodeDataLoopbackUDP)->Arg(64)->Arg(512)->Arg(1280)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Comes first, as OpenSSL accepts replacement memory functions only before its first
    // allocation.
    countOpenSSLAllocations();
    Socket::ignoreSigPipe();
    // The node logs at Debug by default; the benchmark measures the packets, not the log.
    Log::log_threshold.store(Log::Error);
    // Removes the flags it knows from argv, so whatever is left is reported and ends the run with
    // status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
