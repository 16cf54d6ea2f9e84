// Handshakes per second on one core next to the P-256 operations they are made of, measured in
// the same run.
//
// BM_Handshake: a client and an orchestrator-role node on one thread over an in-memory link; each
// iteration drops both ends' peers and lets the client's new peer handshake from scratch (Hello,
// KeyExchange both ways, the first keep-alive and its answer) until both ends are Connected. Both
// ends' work runs on the one core, so "handshakes/s" counts complete handshakes, not halves.
//
// BM_Library*: the bare library operations as its own speed test runs them (key objects and
// contexts made once); BM_Object*: the same through libqd's key objects (a context per call);
// BM_Bytes*: through the byte-form functions, which build the key objects for every call. The
// "p256 bound/s" counter of BM_Handshake is the rate that the library's operations alone would
// allow for the operations that one handshake makes on both ends, from the BM_Library rates of this
// run; the operations are counted (keygen, sign, verify, ecdh per handshake) by wrapping the
// library's entry points in this program.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "qd/crypto.h"
#include "qd/log.h"
#include "qd/socket.h"
#include "qd/systemclock.h"
#include "queuetransport.h"
#include "testkit/fakeidentity.h"
#include "testkit/faketundevice.h"
#include "testkit/testendpointinterface.h"
#include "testkit/testnode.h"
#include "tindrel/engine/node.h"

// The P-256 operations made through the library, counted here and passed on to it.
std::atomic<std::uint64_t> keygens{0};
// Relaxed increments are enough for these totals: no other data is published through them, and
// BM_Handshake only subtracts two readings of each.
std::atomic<std::uint64_t> signatures{0};
std::atomic<std::uint64_t> verifications{0};
std::atomic<std::uint64_t> derivations{0};

// Looks up the definition of `name` that follows this program in the dynamic linker's search
// order, which is the library's own. Calling the function by its plain name from a wrapper would
// land in the wrapper again and recurse without end.
template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// C linkage gives the wrapper the library's exact symbol name, so calls resolve to it instead. The
// static pointer is looked up on the first call only, which keeps the later calls down to one
// counter increment and an indirect call.
extern "C" int EVP_PKEY_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY** key) {
    static const auto real = next<int (*)(EVP_PKEY_CTX*, EVP_PKEY**)>("EVP_PKEY_keygen");
    keygens.fetch_add(1, std::memory_order_relaxed);
    return real(ctx, key);
}

extern "C" int EVP_PKEY_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, std::size_t* siglen, const unsigned char* tbs,
                             std::size_t tbslen) {
    static const auto real =
        next<int (*)(EVP_PKEY_CTX*, unsigned char*, std::size_t*, const unsigned char*, std::size_t)>("EVP_PKEY_sign");
    // A null `sig` only asks for the signature's maximum size and signs nothing. A caller that
    // asks for the size and then signs makes two calls but counts as one signature.
    if (sig != nullptr) {
        signatures.fetch_add(1, std::memory_order_relaxed);
    }
    return real(ctx, sig, siglen, tbs, tbslen);
}

extern "C" int EVP_PKEY_verify(EVP_PKEY_CTX* ctx, const unsigned char* sig, std::size_t siglen,
                               const unsigned char* tbs, std::size_t tbslen) {
    static const auto real = next<int (*)(EVP_PKEY_CTX*, const unsigned char*, std::size_t, const unsigned char*,
                                          std::size_t)>("EVP_PKEY_verify");
    verifications.fetch_add(1, std::memory_order_relaxed);
    return real(ctx, sig, siglen, tbs, tbslen);
}

extern "C" int EVP_PKEY_derive(EVP_PKEY_CTX* ctx, unsigned char* key, std::size_t* keylen) {
    static const auto real = next<int (*)(EVP_PKEY_CTX*, unsigned char*, std::size_t*)>("EVP_PKEY_derive");
    // HKDF runs through the same call; only ECDH counts.
    EVP_PKEY* own = EVP_PKEY_CTX_get0_pkey(ctx);
    // A null `key` is again just a size query. An HKDF context carries no key, so `own` is null
    // there and has to be tested before its type is asked for.
    if (key != nullptr && own != nullptr && EVP_PKEY_is_a(own, "EC")) {
        derivations.fetch_add(1, std::memory_order_relaxed);
    }
    return real(ctx, key, keylen);
}

namespace {

using namespace QD;
using Testkit::nodeId;

// Seconds per operation of the bare library, filled by the BM_Library benchmarks.
struct LibraryCost {
    // A cost stays 0 until its BM_Library benchmark has run, for example when a filter leaves it
    // out, and then adds nothing to the sum in BM_Handshake. The library may call a benchmark
    // several times with growing iteration counts; the last call's value stays.
    double keygen = 0;
    double sign = 0;
    double verify = 0;
    double derive = 0;
} libraryCost;

// Mean wall time of one iteration: 2 s over 10,000 iterations gives 0.0002. Call it after the
// loop, when the iteration count is final.
double secondsPerIteration(const benchmark::State& state, std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count() / static_cast<double>(state.iterations());
}

// Each call makes a new key pair, which the caller has to free.
EVP_PKEY* libraryKey() { return EVP_EC_gen("P-256"); }

void BM_LibraryKeygen(benchmark::State& state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY_keygen_init(ctx);
    // The group can be set only once the context is initialised for key generation, and it then
    // holds for every key made from this context.
    EVP_PKEY_CTX_set_group_name(ctx, "P-256");
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Starting from null makes the library allocate a new key object each time. Its release
        // below is inside the timed loop, so the keygen cost includes it.
        EVP_PKEY* key = nullptr;
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_free(key);
    }
    libraryCost.keygen = secondsPerIteration(state, std::chrono::steady_clock::now() - start);
    EVP_PKEY_CTX_free(ctx);
}

// A key with a context on it, set up for signing, and a digest and room for its DER signature.
struct LibrarySigning {
    // `ctx` is built from `key`, and members are initialised in declaration order, so `key` must
    // stay declared first.
    EVP_PKEY* key = libraryKey();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    const Crypto::SHA256::Hash digest = Crypto::SHA256::hash("bench", 5);
    // A DER signature over P-256 takes at most 72 bytes: two integers of up to 33 bytes with 2
    // bytes of header each make 70, and the enclosing sequence adds 2.
    unsigned char der[80];
    std::size_t length = 0;

    LibrarySigning() { EVP_PKEY_sign_init(ctx); }
    ~LibrarySigning() {
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
    }
    // The destructor frees both handles, so a copy would free them a second time.
    LibrarySigning(const LibrarySigning&) = delete;
    LibrarySigning& operator=(const LibrarySigning&) = delete;

    bool sign() {
        // The library reads `length` as the room available and overwrites it with the size
        // written. Without this reset, a 70-byte signature would leave only 70 bytes of room for
        // the next one, which may need 72.
        length = sizeof(der);
        return EVP_PKEY_sign(ctx, der, &length, digest.data(), digest.size()) == 1;
    }
};

void BM_LibrarySign(benchmark::State& state) {
    LibrarySigning signing;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!signing.sign()) {
            state.SkipWithError("sign failed");
            break;
        }
    }
    libraryCost.sign = secondsPerIteration(state, std::chrono::steady_clock::now() - start);
}

void BM_LibraryVerify(benchmark::State& state) {
    LibrarySigning signing;
    signing.sign();
    // Switches the one context from signing to verifying, so the signature has to be made before
    // this and `signing.sign()` can't be used after it.
    EVP_PKEY_verify_init(signing.ctx);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Only 1 means a valid signature; a mismatch gives 0 and other errors may give a negative
        // value, so testing for nonzero would accept those.
        if (EVP_PKEY_verify(signing.ctx, signing.der, signing.length, signing.digest.data(), signing.digest.size()) !=
            1) {
            state.SkipWithError("verify failed");
            break;
        }
    }
    libraryCost.verify = secondsPerIteration(state, std::chrono::steady_clock::now() - start);
}

void BM_LibraryDerive(benchmark::State& state) {
    EVP_PKEY* own = libraryKey();
    EVP_PKEY* peer = libraryKey();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    EVP_PKEY_derive_init(ctx);
    // The peer key can be set only after the context is initialised for derivation. Doing it here,
    // once, keeps its cost out of the timed loop.
    EVP_PKEY_derive_set_peer(ctx, peer);
    // The ECDH secret is the x coordinate of a P-256 point, 32 bytes.
    unsigned char secret[32];
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Room on entry and size on return, so it is set anew for every derivation.
        std::size_t length = sizeof(secret);
        EVP_PKEY_derive(ctx, secret, &length);
        benchmark::DoNotOptimize(secret);
    }
    libraryCost.derive = secondsPerIteration(state, std::chrono::steady_clock::now() - start);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(own);
    EVP_PKEY_free(peer);
}

using namespace Crypto::Secp256R1;

// The returned key object is a temporary, so its destruction is timed along with the generation.
void BM_ObjectKeygen(benchmark::State& state) {
    for (auto _ : state) {
        KeyPair pair;
        benchmark::DoNotOptimize(EVPKey::generate(pair));
    }
}

void BM_ObjectSign(benchmark::State& state) {
    KeyPair pair;
    // The loop signs with the key object alone; `pair` is just where generate() puts the key's
    // byte form.
    const EVPKey key = EVPKey::generate(pair);
    const auto digest = Crypto::SHA256::hash("bench", 5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sign(key, digest.data(), digest.size()));
    }
}

void BM_ObjectVerify(benchmark::State& state) {
    KeyPair pair;
    const EVPKey key = EVPKey::generate(pair);
    // Built from the public bytes alone, as a node that checks another's signature would hold it.
    // This happens before the loop, so the conversion isn't timed.
    const EVPKey publicKey = EVPKey::fromPublicKey(pair.public_key);
    const auto digest = Crypto::SHA256::hash("bench", 5);
    const Signature signature = sign(key, digest.data(), digest.size());
    for (auto _ : state) {
        if (!verify(signature, publicKey, digest.data(), digest.size())) {
            state.SkipWithError("verify failed");
            break;
        }
    }
}

void BM_ObjectDerive(benchmark::State& state) {
    KeyPair a;
    const EVPKey own = EVPKey::generate(a);
    // Only the public half of the second pair is kept, since a derivation needs one side's private
    // key and the other side's public key.
    const EVPKey peer = EVPKey::fromPublicKey(generateKeyPair().public_key);
    for (auto _ : state) {
        benchmark::DoNotOptimize(deriveSharedSecret(own, peer));
    }
}

// Passing the private key's bytes selects the byte-form overload of sign(). The difference from
// BM_ObjectSign is what building the key object costs per call.
void BM_BytesSign(benchmark::State& state) {
    const KeyPair pair = generateKeyPair();
    const auto digest = Crypto::SHA256::hash("bench", 5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sign(pair.private_key, digest.data(), digest.size()));
    }
}

void BM_BytesVerify(benchmark::State& state) {
    const KeyPair pair = generateKeyPair();
    const auto digest = Crypto::SHA256::hash("bench", 5);
    const Signature signature = sign(pair.private_key, digest.data(), digest.size());
    for (auto _ : state) {
        if (!verify(signature, pair.public_key, digest.data(), digest.size())) {
            state.SkipWithError("verify failed");
            break;
        }
    }
}

// Both keys go in as bytes, so each iteration pays for two key objects, where BM_ObjectDerive pays
// for neither.
void BM_BytesDerive(benchmark::State& state) {
    const KeyPair a = generateKeyPair();
    const KeyPair b = generateKeyPair();
    for (auto _ : state) {
        benchmark::DoNotOptimize(deriveSharedSecret(a.private_key, b.public_key));
    }
}

using Bench::QueueTransport;
// No data is sent in this benchmark: the test kit's endpoint, without own addresses, and its tunnel
// device stay idle.
using Testkit::FakeTunDevice;
using Testkit::TestEndpointInterface;

void BM_Handshake(benchmark::State& state) {
    SystemClock clock;
    EventLoop loop(clock);
    loop.step();
    auto clientTransport = std::make_unique<QueueTransport>(5001);
    auto serverTransport = std::make_unique<QueueTransport>(5002);
    // The nodes take ownership of the transports below. These raw pointers are kept to link the
    // two ends and to pump them, and are usable only while the nodes live.
    QueueTransport* clientEnd = clientTransport.get();
    QueueTransport* serverEnd = serverTransport.get();
    clientEnd->other = serverEnd;
    serverEnd->other = clientEnd;

    auto clientIdentity = std::make_unique<Testkit::FakeIdentity>(nodeId(0x200), Testkit::testNetworkId(), 2);
    auto serverIdentity = std::make_unique<Testkit::FakeIdentity>(nodeId(0x100), Testkit::testNetworkId(), 0);
    NodeMeta clientMeta;
    // The metadata is filled from the identities here because both are moved into their nodes
    // below; later code takes the ids from the metadata.
    clientMeta.id = clientIdentity->id();
    clientMeta.name = "client";
    clientMeta.public_key = clientIdentity->registrationKeyPair().public_key;
    NodeMeta serverMeta;
    serverMeta.id = serverIdentity->id();
    serverMeta.name = "server";
    serverMeta.public_key = serverIdentity->signingKey().public_key;
    serverMeta.is_orchestrator = true;
    serverMeta.transport_address = TransportAddress(IPv4Address("127.0.0.1"), 5002);
    auto server = Node::create<TestEndpointInterface>(Node::Role::Orchestrator, std::make_shared<IOThreadSet>(2, &loop),
                                           std::move(serverTransport), std::make_unique<FakeTunDevice>(),
                                           std::move(serverIdentity), loop);
    auto client = Node::create<TestEndpointInterface>(Node::Role::Client, std::make_shared<IOThreadSet>(2, &loop),
                                           std::move(clientTransport), std::make_unique<FakeTunDevice>(),
                                           std::move(clientIdentity), loop);
    // Each node is told the other's id and public key once, before the first handshake. The
    // iterations remove only the peers and rely on this metadata staying known.
    server->orchestrationClient().publishNodeMeta({{clientMeta.id, clientMeta}});
    client->orchestrationClient().publishNodeMeta({{serverMeta.id, serverMeta}});
    client->setOrchestrators({serverMeta});

    // True only when both ends have reached Connected; one end gets there before the other, so a
    // single check would stop too early. Either peer can be absent, hence the tests before state()
    // is read.
    const auto connected = [&] {
        const auto a = client->peers().at(serverMeta.id);
        const auto b = server->peers().at(clientMeta.id);
        return a && b && a->state() == Peer::State::Connected && b->state() == Peer::State::Connected;
    };
    const auto handshake = [&] {
        client->removePeer(serverMeta.id);
        server->removePeer(clientMeta.id);
        // Both ends are pumped once between the removal and the new peer, so that datagrams left
        // queued by the previous round are taken up before the new handshake starts.
        clientEnd->pump();
        serverEnd->pump();
        auto peer = client->peer(serverMeta.id, true);
        if (!peer) {
            return false;
        }
        peer->sendHello(TransportAddress(), true);
        // Each round lets the client's end and then the server's handle what is queued, and the
        // loop stops as soon as both are connected. The limit of 50 rounds turns a handshake that
        // stalls into a counted failure instead of a hang.
        for (int i = 0; i < 50 && !connected(); ++i) {
            clientEnd->pump();
            serverEnd->pump();
        }
        return connected();
    };
    std::uint64_t failed = 0;
    // The counters run for the whole program and already include the other benchmarks and the keys
    // made in the setup above. Readings taken here, right before the loop, let the differences
    // cover the handshakes alone.
    const std::uint64_t counts[] = {keygens.load(), signatures.load(), verifications.load(), derivations.load()};
    for (auto _ : state) {
        if (!handshake()) {
            ++failed;
        }
    }
    // With no success at all, the rate and the per-handshake counts would describe nothing, so an
    // error is reported in their place.
    if (failed == static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("no handshake completed");
        return;
    }
    // Failed attempts are left out of the rate but their time is not: 1000 iterations with 10
    // failures in 2 s give 990 / 2 = 495 handshakes/s.
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() - failed), benchmark::Counter::kIsRate);
    state.counters["failed"] = static_cast<double>(failed);
    const auto iterations = static_cast<double>(state.iterations());
    const double perHandshake[] = {
        static_cast<double>(keygens.load() - counts[0]) / iterations,
        static_cast<double>(signatures.load() - counts[1]) / iterations,
        static_cast<double>(verifications.load() - counts[2]) / iterations,
        static_cast<double>(derivations.load() - counts[3]) / iterations,
    };
    state.counters["keygen"] = perHandshake[0];
    state.counters["sign"] = perHandshake[1];
    state.counters["verify"] = perHandshake[2];
    state.counters["ecdh"] = perHandshake[3];
    // Seconds of library work per handshake. With invented figures, two of each operation at 10,
    // 20, 60 and 50 µs make 280 µs, a bound of about 3571 handshakes/s.
    const double library = perHandshake[0] * libraryCost.keygen + perHandshake[1] * libraryCost.sign +
                           perHandshake[2] * libraryCost.verify + perHandshake[3] * libraryCost.derive;
    // The sum is 0 when none of the library costs was measured; the counter is then omitted, as
    // the division would give infinity.
    if (library > 0) {
        state.counters["p256 bound/s"] = 1.0 / library;
    }
}

// Benchmarks run in the order of registration by default, so the four library ones must stay ahead
// of BM_Handshake, which reads their costs.
BENCHMARK(BM_LibraryKeygen);
BENCHMARK(BM_LibrarySign);
BENCHMARK(BM_LibraryVerify);
BENCHMARK(BM_LibraryDerive);
BENCHMARK(BM_ObjectKeygen);
BENCHMARK(BM_ObjectSign);
BENCHMARK(BM_ObjectVerify);
BENCHMARK(BM_ObjectDerive);
BENCHMARK(BM_BytesSign);
BENCHMARK(BM_BytesVerify);
BENCHMARK(BM_BytesDerive);
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    Socket::ignoreSigPipe();
    // Raises the threshold so that the nodes' routine messages during each handshake don't add to
    // the measured time.
    Log::log_threshold.store(Log::Error);
    benchmark::Initialize(&argc, argv);
    // Initialize() takes the flags it knows out of argv. Whatever is left is reported and ends the
    // run with 1, so a mistyped filter doesn't start the whole set.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
