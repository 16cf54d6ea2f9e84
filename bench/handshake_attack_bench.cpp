// What a stranger's handshake datagrams cost a live session: a client and its orchestrator (real
// nodes on the test kit's network, one hop per 10 ms tick, 100 Data packets a second each way)
// run for 20 s of virtual time while spoofed or replayed datagrams arrive at 1 and at 10 a second.
// Printed per kind and rate: the Data packets lost, the re-keys of the session (the client's peer
// entering SendingKeyExchange) and the handshake datagrams (Hellos and KeyExchanges) that the two
// nodes sent meanwhile.
//
// Then a member that sends KeyExchanges with fresh ephemeral keys, 1540 a second for 10 s of
// virtual time, to an orchestrator node: the derivations, new key pairs and signed KeyExchanges
// that the node made, and the CPU time it spent on them per second of the flood (the member's own
// KeyExchanges are made beforehand and not counted). Build it without sanitizers for that column.
//
// Deterministic but for the CPU column (virtual time, one thread); run it on two trees to compare
// their code.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "qd/crypto.h"
#include "testkit/livesession.h"
#include "testkit/logcapture.h"
#include "testkit/wirenode.h"

namespace {

using namespace std::chrono_literals;
using namespace QD::Testkit;

struct Attack {
    const char* name;
    // The datagram to inject, and where it claims to come from and goes.
    std::function<Bytes(LiveSession&)> datagram;
    bool toClient;  // else to the orchestrator
};

// A KeyExchange-shaped datagram in the orchestrator's name with a challenge nobody sent, random
// key and signature bytes.
Bytes spoofedKeyExchange(LiveSession& session) {
    QD::Protocol::KeyExchangeMsg message;
    QD::Crypto::randomizeBuffer(&message, sizeof(message));
    Bytes body(sizeof(message));
    std::memcpy(body.data(), &message, sizeof(message));
    WireNode orchestrator(session.orchestrator->id());
    return orchestrator.unauthenticated(QD::Protocol::Unauthenticated::KeyExchange, body);
}

// The first datagram of `word` that `sent` holds.
Bytes first(const std::vector<Bytes>& sent, std::uint64_t word) {
    for (const Bytes& datagram : sent) {
        if (WireNode::header(datagram).word.get() == word) {
            return datagram;
        }
    }
    return {};
}

struct Result {
    std::size_t sent = 0;
    std::size_t lost = 0;
    std::size_t rekeys = 0;
    std::size_t handshakes = 0;
};

Result measure(const Attack* attack, int perSecond) {
    LogCapture log;
    LiveSession session;
    if (!session.connect()) {
        std::fprintf(stderr, "the session did not come up\n");
        std::exit(1);
    }
    Bytes datagram;
    if (attack != nullptr) {
        datagram = attack->datagram(session);
        if (datagram.empty()) {
            std::fprintf(stderr, "%s: nothing recorded to replay\n", attack->name);
            std::exit(1);
        }
    }
    const std::size_t handshakesBefore = session.client_handshakes.size() + session.orchestrator_handshakes.size();
    log.clear();
    const std::size_t every = attack != nullptr ? 100 / static_cast<std::size_t>(perSecond) : 0;
    std::size_t injected = 0;
    const LiveSession::Traffic traffic = session.run(20s, [&](std::size_t tick) {
        if (attack == nullptr || tick % every != 0) {
            return;
        }
        ++injected;
        if (attack->toClient) {
            session.network.send(LiveSession::kOrchestratorAddress, LiveSession::kClientAddress, datagram);
        } else {
            session.network.send(LiveSession::kClientAddress, LiveSession::kOrchestratorAddress, datagram);
        }
    });
    Result result;
    result.sent = traffic.sent;
    result.lost = traffic.lost();
    result.rekeys = log.count("Debug", session.orchestrator->id().toString() + ": New state: SendingKeyExchange");
    // The kit records the injected datagrams as sent from the address they claim.
    result.handshakes =
        session.client_handshakes.size() + session.orchestrator_handshakes.size() - handshakesBefore - injected;
    return result;
}

struct Flood {
    std::size_t keyExchanges = 0;
    std::size_t derivations = 0;
    std::size_t newPairs = 0;
    std::size_t signedAnswers = 0;
    double cpuPerSecond = 0;  // seconds of the node's CPU time per second of the flood
};

Flood memberFlood(int perSecond, int seconds) {
    LogCapture log;
    const QD::TransportAddress memberAddress(QD::IPv4Address("198.51.100.7"), 40000);
    QD::Test::ManualClock clock;
    QD::EventLoop loop(clock);
    advance(loop, clock, 0s);
    TestNode node(loop, QD::Node::Role::Orchestrator, nodeId(0x10), 0, TestNode::Transport::Fake);
    FakeTransport& transport = *node.fakeTransport();
    WireNode member(nodeId(0x20));
    node.node().orchestrationClient().publishNodeMeta({{member.id(), member.meta(false)}});
    transport.deliver(memberAddress, member.hello());
    const std::vector<FakeTransport::Datagram> answer = transport.take();
    const QD::Protocol::KeyExchangeMsg first = WireNode::keyExchangeOf(answer.at(0).bytes);
    std::vector<Bytes> keyExchanges;
    for (int i = 0; i < perSecond * seconds; ++i) {
        WireNode fresh = member;
        fresh.ephemeral = QD::Crypto::Secp256R1::generateKeyPair();
        keyExchanges.push_back(fresh.keyExchange(first.challenge));
    }
    Flood flood;
    std::vector<QD::Crypto::Secp256R1::PublicKey> announced{first.ephemeral_key};
    std::chrono::nanoseconds busy{0};
    const auto cpu = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    for (int second = 0; second < seconds; ++second) {
        const auto start = cpu();
        for (int i = 0; i < perSecond; ++i) {
            transport.deliver(memberAddress, keyExchanges[static_cast<std::size_t>(second * perSecond + i)]);
            ++flood.keyExchanges;
        }
        busy += cpu() - start;
        advance(loop, clock, 1s);
        for (const auto& datagram : transport.take()) {
            const std::uint64_t word = WireNode::header(datagram.bytes).word.get();
            if (word == 1) {
                ++flood.signedAnswers;
                const auto key = WireNode::keyExchangeOf(datagram.bytes).ephemeral_key;
                if (std::find(announced.begin(), announced.end(), key) == announced.end()) {
                    announced.push_back(key);
                }
            } else if (word >= QD::Protocol::kFirstCounter) {
                ++flood.derivations;  // each derivation's first KeepAlive
            }
        }
    }
    flood.newPairs = announced.size() - 1;
    flood.cpuPerSecond = std::chrono::duration<double>(busy).count() / seconds;
    return flood;
}

}  // namespace

int main() {
    const std::vector<Attack> attacks = {
        {"spoofed KeyExchange to the client", spoofedKeyExchange, true},
        {"replayed client Hello", [](LiveSession& s) { return first(s.client_handshakes, 0); }, false},
        {"replayed client KeyExchange", [](LiveSession& s) { return first(s.client_handshakes, 1); }, false},
        {"replayed orchestrator KeyExchange", [](LiveSession& s) { return first(s.orchestrator_handshakes, 1); },
         true},
    };
    std::printf("%-36s %6s %8s %6s %7s %11s\n", "datagrams", "per s", "Data", "lost", "rekeys", "handshakes");
    const Result quiet = measure(nullptr, 0);
    std::printf("%-36s %6s %8zu %6zu %7zu %11zu\n", "none", "-", quiet.sent, quiet.lost, quiet.rekeys,
                quiet.handshakes);
    for (const Attack& attack : attacks) {
        for (const int rate : {1, 10}) {
            const Result result = measure(&attack, rate);
            std::printf("%-36s %6d %8zu %6zu %7zu %11zu\n", attack.name, rate, result.sent, result.lost,
                        result.rekeys, result.handshakes);
        }
    }
    const Flood flood = memberFlood(1540, 10);
    std::printf("\n%-36s %10s %11s %9s %13s %9s\n", "a member's fresh KeyExchanges", "received", "derivations",
                "new pairs", "signed answers", "CPU/s");
    std::printf("%-36s %10zu %11zu %9zu %13zu %9.3f\n", "1540 a second for 10 s", flood.keyExchanges,
                flood.derivations, flood.newPairs, flood.signedAnswers, flood.cpuPerSecond);
    return 0;
}
