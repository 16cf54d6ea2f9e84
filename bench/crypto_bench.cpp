// Cost of the session ciphers next to bare EVP AES-256-GCM calls on the same sizes, and of the
// per-handshake operations. The "allocs" counter is the number of heap allocations (OpenSSL's and
// C++'s) per iteration.
#include <atomic>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "allocation_count.h"
#include "qd/crypto.h"

namespace {

// Counts allocations between construction and report().
class AllocationCounter {
public:
    // Reads the running total once, so keys, buffers and contexts allocated earlier stay out of
    // the result. Construct it directly before the measured loop.
    AllocationCounter() : start_(allocations.load()) {}
    void report(benchmark::State& state) {
        // kAvgIterations divides by the number of iterations: 2000 allocations in 1000 iterations
        // are shown as 2.
        state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - start_),
                                                      benchmark::Counter::kAvgIterations);
    }

private:
    std::uint64_t start_;
};

using namespace QD::Crypto;

// Returns the same key on each call, with bytes 1, 6, 11 up to 156, so that what ciphertextOf()
// encrypts can be decrypted by benchmarks that fetch the key on their own.
AES256_GCM::Key benchKey() {
    std::uint8_t bytes[32];
    for (int i = 0; i < 32; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 5 + 1);
    }
    return AES256_GCM::Key(bytes);
}

// Four zero bytes, then the nonce with its lowest byte first: nonce 7 puts 7 into iv[4] and 0
// elsewhere. BM_BareDecrypt opens the output of AES256_GCM::encrypt with this IV, so the layout
// must match that function's or the tag is refused.
void ivOf(std::uint64_t nonce, unsigned char iv[12]) {
    for (int i = 0; i < 4; ++i) {
        iv[i] = 0;
    }
    for (int i = 0; i < 8; ++i) {
        iv[4 + i] = static_cast<unsigned char>(nonce >> (8 * i));
    }
}

void BM_Encryptor(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> in(size, 0x11);
    // The 16 extra bytes hold the authentication tag behind the ciphertext.
    std::vector<std::uint8_t> out(size + 16);
    AES256_GCM::Encryptor encryptor;
    encryptor.setKey(benchKey());
    std::uint64_t nonce = 0;
    AllocationCounter counter;
    for (auto _ : state) {
        // The nonce moves on for each message, as GCM requires under one key. The returned object
        // lives until the iteration ends, so its destruction is timed as well.
        auto message = encryptor.init(++nonce);
        benchmark::DoNotOptimize(encryptor.encryptBlock(out.data(), out.size(), in.data(), size, true));
    }
    counter.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// A peer's send: an 8-byte header and the payload from separate buffers into one output.
void BM_EncryptorTwoPieces(benchmark::State& state) {
    // Must be at least 8, or the unsigned size - pos below would wrap around.
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> in(size, 0x11);
    std::vector<std::uint8_t> out(size + 16);
    AES256_GCM::Encryptor encryptor;
    encryptor.setKey(benchKey());
    std::uint64_t nonce = 0;
    AllocationCounter counter;
    for (auto _ : state) {
        auto message = encryptor.init(++nonce);
        // The last argument is false for the header and true for the piece that ends the message.
        // With size 1280 and pos 8, the second call has 1272 bytes to encrypt and 1288 bytes of
        // room, which is just enough for them and the tag.
        std::size_t pos = encryptor.encryptBlock(out.data(), 8, in.data(), 8, false);
        benchmark::DoNotOptimize(
            encryptor.encryptBlock(out.data() + pos, out.size() - pos, in.data() + pos, size - pos, true));
    }
    counter.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_BareEncrypt(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> in(size, 0x11);
    std::vector<std::uint8_t> out(size + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto key = benchKey();
    // Cipher and key are set once outside the loop, as setKey() does for the Encryptor, so both
    // benchmarks time the work per message only.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    std::uint64_t nonce = 0;
    unsigned char iv[12];
    AllocationCounter counter;
    for (auto _ : state) {
        int length = 0;
        int finalLength = 0;
        ivOf(++nonce, iv);
        // Null cipher and key keep those already set; only the IV changes.
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(ctx, out.data(), &length, in.data(), static_cast<int>(size));
        EVP_EncryptFinal_ex(ctx, out.data() + length, &finalLength);
        // The tag exists only after the final call. GCM has no padding, so finalLength is 0 and
        // the tag directly follows the ciphertext.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + length + finalLength);
        benchmark::DoNotOptimize(out.data());
    }
    counter.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    EVP_CIPHER_CTX_free(ctx);
}

// The result is size bytes of ciphertext followed by the 16-byte tag; BM_BareDecrypt relies on
// this when it takes the tag from in.data() + size.
std::vector<std::uint8_t> ciphertextOf(std::size_t size, std::uint64_t nonce) {
    std::vector<std::uint8_t> in(size, 0x11);
    std::vector<std::uint8_t> out(size + 16);
    AES256_GCM::encrypt(out.data(), out.size(), in.data(), in.size(), benchKey(), nonce);
    return out;
}

void BM_Decryptor(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto in = ciphertextOf(size, 7);
    std::vector<std::uint8_t> out(size);
    AES256_GCM::Decryptor decryptor;
    decryptor.setKey(benchKey());
    AllocationCounter counter;
    for (auto _ : state) {
        // The same message is opened each time, so the nonce must stay the one given to
        // ciphertextOf().
        auto message = decryptor.init(7);
        benchmark::DoNotOptimize(decryptor.decryptBlock(out.data(), out.size(), in.data(), in.size(), true));
    }
    counter.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_BareDecrypt(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    // Not const, because EVP_CIPHER_CTX_ctrl takes the tag through a plain void pointer.
    auto in = ciphertextOf(size, 7);
    std::vector<std::uint8_t> out(size);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto key = benchKey();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    unsigned char iv[12];
    ivOf(7, iv);
    AllocationCounter counter;
    for (auto _ : state) {
        int length = 0;
        int finalLength = 0;
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        EVP_DecryptUpdate(ctx, out.data(), &length, in.data(), static_cast<int>(size));
        // The expected tag has to be set before the final call, which compares it with the
        // computed one. Until that succeeds, the bytes written by the update are unauthenticated.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, in.data() + size);
        if (EVP_DecryptFinal_ex(ctx, out.data() + length, &finalLength) <= 0) {
            state.SkipWithError("tag refused");
            // SkipWithError only marks the run as failed; the loop has to be left explicitly.
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    counter.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    EVP_CIPHER_CTX_free(ctx);
}

// The key goes into each call instead of being set once before the loop, which is the difference
// from BM_Encryptor. The nonce can stay 1 because the same input is encrypted each time and the
// output is discarded.
void BM_OneShotEncrypt(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> in(size, 0x11);
    std::vector<std::uint8_t> out(size + 16);
    const auto key = benchKey();
    AllocationCounter counter;
    for (auto _ : state) {
        benchmark::DoNotOptimize(AES256_GCM::encrypt(out.data(), out.size(), in.data(), size, key, 1));
    }
    counter.report(state);
}

void BM_Sign(benchmark::State& state) {
    const auto pair = Secp256R1::generateKeyPair();
    // Hashed before the loop, so the time is that of the signature alone.
    const auto digest = SHA256::hash("bench", 5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Secp256R1::sign(pair.private_key, digest.data(), digest.size()));
    }
}

void BM_Verify(benchmark::State& state) {
    const auto pair = Secp256R1::generateKeyPair();
    const auto digest = SHA256::hash("bench", 5);
    const auto signature = Secp256R1::sign(pair.private_key, digest.data(), digest.size());
    for (auto _ : state) {
        // The result is checked so that a refused signature ends the run with an error instead of
        // being timed as a normal verification.
        if (!Secp256R1::verify(signature, pair.public_key, digest.data(), digest.size())) {
            state.SkipWithError("signature refused");
            break;
        }
    }
}

// Only one side of the exchange is timed: the private key of one pair with the public key of the
// other, both generated beforehand.
void BM_DeriveSharedSecret(benchmark::State& state) {
    const auto a = Secp256R1::generateKeyPair();
    const auto b = Secp256R1::generateKeyPair();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Secp256R1::deriveSharedSecret(a.private_key, b.public_key));
    }
}

void BM_GenerateKeyPair(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(Secp256R1::generateKeyPair());
    }
}

void BM_HKDFSessionKeys(benchmark::State& state) {
    // The content does not matter here, since the work HKDF does depends on the lengths of its
    // inputs.
    const Secp256R1::SharedSecret secret;
    for (auto _ : state) {
        auto prk = HKDF::extract(secret.data(), secret.size(), nullptr, 0);
        unsigned char keys[2][32];
        // One extraction serves both expansions; the differing labels make two different 32-byte
        // keys out of the same prk.
        HKDF::expand(prk, "dir1", keys[0], 32);
        HKDF::expand(prk, "dir2", keys[1], 32);
        benchmark::DoNotOptimize(keys);
    }
}

// Each Arg is a payload size in bytes, which the benchmark reads through state.range(0).
BENCHMARK(BM_BareEncrypt)->Arg(64)->Arg(512)->Arg(1280);
BENCHMARK(BM_Encryptor)->Arg(64)->Arg(512)->Arg(1280);
BENCHMARK(BM_EncryptorTwoPieces)->Arg(64)->Arg(512)->Arg(1280);
BENCHMARK(BM_BareDecrypt)->Arg(64)->Arg(512)->Arg(1280);
BENCHMARK(BM_Decryptor)->Arg(64)->Arg(512)->Arg(1280);
BENCHMARK(BM_OneShotEncrypt)->Arg(64)->Arg(1280);
BENCHMARK(BM_Sign);
BENCHMARK(BM_Verify);
BENCHMARK(BM_DeriveSharedSecret);
BENCHMARK(BM_GenerateKeyPair);
BENCHMARK(BM_HKDFSessionKeys);

}  // namespace

int main(int argc, char** argv) {
    // If OpenSSL refuses the counting functions, the benchmarks still run, but "allocs" then
    // covers C++ allocations alone.
    countOpenSSLAllocations();
    benchmark::Initialize(&argc, argv);
    // Initialize() removes the flags it knows from argv; anything left over, such as a mistyped
    // flag, ends the program before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
