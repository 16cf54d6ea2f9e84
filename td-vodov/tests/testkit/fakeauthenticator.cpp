/*
 * Plays a CTAP2 security key in memory behind the I/O hooks of libfido2. ioWrite joins 64-byte
 * CTAPHID reports into a message, handleMessage answers it, passing CBOR commands to handleCbor,
 * and the answer is queued as reports that ioRead hands out. The whole request is carried out
 * inside the last write, so a read finds a finished answer or none. PIN state, credentials and
 * enumeration queues belong to the key and are shared by its sessions, and each "next" command
 * depends on the queue that its "begin" command filled.
 */
#include "testkit/fakeauthenticator.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

namespace QD::Testkit {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kReportSize = 64;
// The first report of a message spends 4 bytes on the channel, 1 on the command and 2 on the
// length, which leaves 57.
constexpr std::size_t kInitData = kReportSize - 7;
// A continuation report carries the channel and a sequence byte, which leaves 59.
constexpr std::size_t kContData = kReportSize - 5;
constexpr std::uint32_t kBroadcastCid = 0xffffffff;

// CTAPHID commands (without the frame-init bit).
constexpr std::uint8_t kHidPing = 0x01;
constexpr std::uint8_t kHidInit = 0x06;
constexpr std::uint8_t kHidCbor = 0x10;
constexpr std::uint8_t kHidCancel = 0x11;
constexpr std::uint8_t kHidKeepAlive = 0x3b;
constexpr std::uint8_t kHidError = 0x3f;

// CTAP status codes used only here.
constexpr std::uint8_t kInvalidCommand = 0x01;
constexpr std::uint8_t kInvalidParameter = 0x02;
constexpr std::uint8_t kInvalidCbor = 0x12;
constexpr std::uint8_t kMissingParameter = 0x14;
constexpr std::uint8_t kUnsupportedAlgorithm = 0x26;
constexpr std::uint8_t kNotAllowed = 0x30;
constexpr std::uint8_t kPinRequired = 0x36;
constexpr std::uint8_t kInvalidSubcommand = 0x3e;

constexpr std::int64_t kCoseES256 = -7;

// Guards the map and the path counter, but not the state inside a registered key.
std::mutex registryMutex;
std::map<std::string, FakeAuthenticator*>& registry() {
    // Created on first use, so a key constructed during static initialisation finds the map ready.
    static std::map<std::string, FakeAuthenticator*> keys;
    return keys;
}

Bytes randomBytes(std::size_t size) {
    Bytes bytes(size);
    Crypto::randomizeBuffer(bytes.data(), bytes.size());
    return bytes;
}

Bytes sha256(const void* data, std::size_t length) {
    const Crypto::SHA256::Hash hash = Crypto::SHA256::hash(data, length);
    return Bytes(hash.begin(), hash.end());
}
Bytes sha256(const std::string& text) { return sha256(text.data(), text.size()); }

Bytes hmacSha256(const Bytes& key, const Bytes& message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
             out, &length) == nullptr) {
        throw std::runtime_error("HMAC failed");
    }
    return Bytes(out, out + length);
}

Bytes hkdfSha256(const Bytes& ikm, const char* info) {
    // PIN protocol 2 prescribes a salt of 32 zero bytes; the info text is what separates the keys
    // derived from one secret.
    const Bytes salt(32, 0);
    Bytes out(32);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    std::size_t length = out.size();
    const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 &&
                    EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
                    EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) > 0 &&
                    EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) > 0 &&
                    EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info),
                                                static_cast<int>(std::strlen(info))) > 0 &&
                    EVP_PKEY_derive(ctx, out.data(), &length) > 0;
    // Freed before the result is looked at, so the throwing path does not leak the context. A null
    // context is accepted.
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        throw std::runtime_error("HKDF failed");
    }
    return out;
}

// AES-256-CBC without padding; `in` is a whole number of blocks.
Bytes aesCbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
    // One spare block, because OpenSSL may write up to a block beyond the input length; the resize
    // below trims to what was written.
    Bytes out(in.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    int final = 0;
    const bool ok = ctx != nullptr &&
                    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                                      encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &length, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + length, &final) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        throw std::runtime_error("AES-CBC failed");
    }
    out.resize(static_cast<std::size_t>(length + final));
    return out;
}

// The secret that a PIN protocol derives from the ECDH result: protocol 1 one key for both uses,
// protocol 2 an HMAC key and an AES key.
struct SharedSecret {
    // Chooses the scheme in encrypt and decrypt: 1 is protocol 1, and anything else is treated as
    // protocol 2. No HMAC key is kept, since the subcommands answered here encrypt and decrypt but
    // do not authenticate with it.
    std::uint8_t protocol = 0;
    Bytes aes_key;

    Bytes encrypt(const Bytes& plain) const {
        if (protocol == 1) {
            // Protocol 1 uses a fixed zero IV and does not send it, so a 32-byte token stays 32
            // bytes.
            return aesCbc(true, aes_key, Bytes(16, 0), plain);
        }
        // Protocol 2 sends a fresh IV in front of the ciphertext, so a 32-byte token becomes 48
        // bytes.
        const Bytes iv = randomBytes(16);
        Bytes out = iv;
        const Bytes cipher = aesCbc(true, aes_key, iv, plain);
        out.insert(out.end(), cipher.begin(), cipher.end());
        return out;
    }

    std::optional<Bytes> decrypt(const Bytes& cipher) const {
        if (protocol == 1) {
            // Partial blocks are refused here because aesCbc works without padding and would throw
            // on them.
            if (cipher.empty() || cipher.size() % 16 != 0) {
                return std::nullopt;
            }
            return aesCbc(false, aes_key, Bytes(16, 0), cipher);
        }
        // The least valid input is the 16-byte IV and one block, which is just what an encrypted
        // 16-byte PIN hash takes.
        if (cipher.size() < 32 || cipher.size() % 16 != 0) {
            return std::nullopt;
        }
        const Bytes iv(cipher.begin(), cipher.begin() + 16);
        return aesCbc(false, aes_key, iv, Bytes(cipher.begin() + 16, cipher.end()));
    }
};

SharedSecret deriveSharedSecret(std::uint8_t protocol, const Crypto::Secp256R1::KeyPair& own,
                                const Crypto::Secp256R1::PublicKey& platform) {
    const Crypto::Secp256R1::SharedSecret z =
        Crypto::Secp256R1::deriveSharedSecret(own.private_key, platform);
    const Bytes zBytes(z.begin(), z.end());
    SharedSecret secret;
    secret.protocol = protocol;
    // Protocol 1 hashes the ECDH result once; protocol 2 runs it through HKDF with the label of
    // the AES key.
    secret.aes_key = protocol == 1 ? sha256(zBytes.data(), zBytes.size())
                                   : hkdfSha256(zBytes, "CTAP2 AES key");
    return secret;
}

CborValue coseKey(const Crypto::Secp256R1::PublicKey& key, std::int64_t algorithm) {
    // COSE labels: 1 is the key type (2, elliptic curve with both coordinates), 3 the algorithm,
    // -1 the curve (1, P-256), -2 and -3 the coordinates x and y. The public key stores x and y
    // one after the other, 32 bytes each.
    return CborValue::map({
        {CborValue::integer(1), CborValue::integer(2)},
        {CborValue::integer(3), CborValue::integer(algorithm)},
        {CborValue::integer(-1), CborValue::integer(1)},
        {CborValue::integer(-2), CborValue::bytes(key.data(), 32)},
        {CborValue::integer(-3), CborValue::bytes(key.data() + 32, 32)},
    });
}

std::optional<Crypto::Secp256R1::PublicKey> publicKeyOfCose(const std::optional<CborValue>& cose) {
    if (!cose) {
        return std::nullopt;
    }
    // Only the coordinates are read. A value that is not a map, a missing coordinate and one of
    // the wrong length all give nothing, which the caller reports as a missing parameter.
    const auto x = cose->at(-2);
    const auto y = cose->at(-3);
    const auto xBytes = x ? x->asBytes() : std::nullopt;
    const auto yBytes = y ? y->asBytes() : std::nullopt;
    if (!xBytes || !yBytes || xBytes->size() != 32 || yBytes->size() != 32) {
        return std::nullopt;
    }
    Crypto::Secp256R1::PublicKey key;
    std::memcpy(key.data(), xBytes->data(), 32);
    std::memcpy(key.data() + 32, yBytes->data(), 32);
    return key;
}

Bytes derSignature(const Crypto::Secp256R1::PrivateKey& key, const Bytes& message) {
    const Crypto::SHA256::Hash digest = Crypto::SHA256::hash(message.data(), message.size());
    const Crypto::Secp256R1::Signature signature =
        Crypto::Secp256R1::sign(key, digest.data(), digest.size());
    // A P-256 signature takes at most 72 bytes in DER: two integers of up to 33 bytes with 2
    // header bytes each, plus 2 for the sequence.
    std::uint8_t der[80];
    const std::size_t length = Crypto::Secp256R1::detail::signatureToDER(signature, der);
    return Bytes(der, der + length);
}

void appendBigEndian32(Bytes& out, std::uint32_t value) {
    // Most significant byte first: 258 is appended as 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

CborValue userEntity(const FakeAuthenticator::Credential& credential, bool details) {
    std::vector<std::pair<CborValue, CborValue>> entries = {
        {CborValue::text("id"), CborValue::bytes(credential.user_id)}};
    // The names are personal data, so they are given out after user verification; the id goes into
    // every reply.
    if (details && credential.user_name) {
        entries.emplace_back(CborValue::text("name"), CborValue::text(*credential.user_name));
    }
    if (details && credential.display_name) {
        entries.emplace_back(CborValue::text("displayName"), CborValue::text(*credential.display_name));
    }
    return CborValue::map(std::move(entries));
}

CborValue credentialDescriptor(const Bytes& id) {
    return CborValue::map({{CborValue::text("id"), CborValue::bytes(id)},
                           {CborValue::text("type"), CborValue::text("public-key")}});
}

// An absent member and one that is not a byte string look the same to the caller.
std::optional<Bytes> bytesAt(const CborValue& map, std::int64_t key) {
    const auto value = map.at(key);
    return value ? value->asBytes() : std::nullopt;
}

std::optional<std::string> textAt(const std::optional<CborValue>& map, const char* key) {
    if (!map) {
        return std::nullopt;
    }
    const auto value = map->at(std::string_view(key));
    return value ? value->asText() : std::nullopt;
}

}  // namespace

// One open handle of libfido2: the CTAPHID message being received and the reports to deliver.
struct FakeAuthenticator::Session {
    // Not owned: the key has to outlive its open handles, because closing one still writes to the
    // key.
    FakeAuthenticator* key = nullptr;
    std::uint32_t cid = 0;
    std::uint8_t command = 0;
    // Payload length announced by the first report; the message is complete once it has grown to
    // this size.
    std::size_t expected = 0;
    Bytes message;
    // True between the first report and the last one; continuation reports count only during that
    // time.
    bool receiving = false;
    std::deque<std::array<std::uint8_t, kReportSize>> out;

    // Splits a payload into reports and queues them. 100 bytes go out as 57 in the first report
    // and 43 in one continuation. Sequence numbers must stay below 0x80, so the format holds at
    // most 57 + 128 * 59 = 7609 bytes.
    void send(std::uint32_t channel, std::uint8_t hidCommand, const Bytes& payload) {
        std::array<std::uint8_t, kReportSize> report{};
        // Copied in memory order, as ioWrite reads it, so the host gets back the same four bytes
        // it sent.
        std::memcpy(report.data(), &channel, 4);
        // The high bit marks a first report; a continuation has its sequence number in this place.
        report[4] = static_cast<std::uint8_t>(0x80 | hidCommand);
        report[5] = static_cast<std::uint8_t>(payload.size() >> 8);
        report[6] = static_cast<std::uint8_t>(payload.size());
        std::size_t sent = std::min(payload.size(), kInitData);
        std::memcpy(report.data() + 7, payload.data(), sent);
        out.push_back(report);
        for (std::uint8_t seq = 0; sent < payload.size(); ++seq) {
            // Clears what the previous report left, so the unused tail is zero.
            report.fill(0);
            std::memcpy(report.data(), &channel, 4);
            report[4] = seq;
            const std::size_t n = std::min(payload.size() - sent, kContData);
            std::memcpy(report.data() + 5, payload.data() + sent, n);
            sent += n;
            out.push_back(report);
        }
    }
};

FakeAuthenticator::FakeAuthenticator() : FakeAuthenticator(Options{}) {}

FakeAuthenticator::FakeAuthenticator(Options options)
    : options_(std::move(options)),
      pin_retries_(options_.pin_retries),
      key_agreement_(Crypto::Secp256R1::generateKeyPair()) {
    Crypto::randomizeBuffer(aaguid_.data(), aaguid_.size());
    // Covers the path counter as well as the map, so keys made on several threads get distinct
    // paths.
    std::lock_guard lock(registryMutex);
    static int counter = 0;
    path_ = "fake-fido-key:" + std::to_string(++counter);
    registry()[path_] = this;
}

FakeAuthenticator::~FakeAuthenticator() {
    std::lock_guard lock(registryMutex);
    registry().erase(path_);
}

const fido_dev_io_t& FakeAuthenticator::io() {
    // One table serves every key, because the path given to ioOpen selects the key.
    static const fido_dev_io_t hooks{&ioOpen, &ioClose, &ioRead, &ioWrite};
    return hooks;
}

FakeAuthenticator::Credential& FakeAuthenticator::addCredential(
    std::string rpId, std::vector<std::uint8_t> userId, std::optional<std::string> displayName,
    std::optional<std::string> userName) {
    // Puts a credential straight into the store: no request is logged, no PIN or touch is asked
    // for, and an existing credential of the same relying party and user stays, unlike in
    // makeCredential.
    Credential credential;
    credential.rp_id = std::move(rpId);
    credential.user_id = std::move(userId);
    credential.display_name = std::move(displayName);
    credential.user_name = std::move(userName);
    credential.id = randomBytes(options_.credential_id_size);
    credential.key = Crypto::Secp256R1::generateKeyPair();
    credentials_.push_back(std::move(credential));
    return credentials_.back();
}

const FakeAuthenticator::Credential* FakeAuthenticator::findCredential(
    const std::string& rpId, const std::vector<std::uint8_t>& userId) const {
    for (const Credential& credential : credentials_) {
        if (credential.rp_id == rpId && credential.user_id == userId) {
            return &credential;
        }
    }
    return nullptr;
}

FakeAuthenticator::Credential* FakeAuthenticator::credentialById(const std::vector<std::uint8_t>& id) {
    // Gives null once the credential is gone. The "next" commands rely on this, since the ids they
    // queued may have been deleted in the meantime.
    for (Credential& credential : credentials_) {
        if (credential.id == id) {
            return &credential;
        }
    }
    return nullptr;
}

std::size_t FakeAuthenticator::countRequests(std::uint8_t command) const {
    // Counts entries of the log that handleCbor writes, so requests that were refused are
    // included.
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const Request& r) { return r.command == command; }));
}

// Opening, reading and writing each look at this flag, so unplugging also cuts off handles that
// are already open; they still have to be closed.
void FakeAuthenticator::setPlugged(bool plugged) { plugged_ = plugged; }

// Drops what a real key forgets without power: the run of wrong PINs, the key agreement pair and
// the PIN token. pin_retries_ stays, so replugging does not win back attempts.
void FakeAuthenticator::powerCycle() {
    consecutive_failures_ = 0;
    key_agreement_ = Crypto::Secp256R1::generateKeyPair();
    pin_token_.clear();
}

void* FakeAuthenticator::ioOpen(const char* path) {
    std::lock_guard lock(registryMutex);
    // A null path is looked up as an empty name, which no registered key has.
    const auto found = registry().find(path == nullptr ? std::string() : std::string(path));
    if (found == registry().end() || !found->second->plugged_) {
        return nullptr;
    }
    auto* session = new Session;
    session->key = found->second;
    // opens_ adds up over the key's life, while sessions_ goes down again in ioClose.
    ++session->key->opens_;
    ++session->key->sessions_;
    return session;
}

void FakeAuthenticator::ioClose(void* handle) {
    auto* session = static_cast<Session*>(handle);
    // Has to come before the delete, because the key is reached through the session.
    --session->key->sessions_;
    delete session;
}

int FakeAuthenticator::ioRead(void* handle, unsigned char* buffer, std::size_t length, int) {
    auto* session = static_cast<Session*>(handle);
    // The time-out argument is ignored: replies are queued during ioWrite, so waiting on an empty
    // queue could bring nothing.
    if (!session->key->plugged_ || session->out.empty()) {
        return -1;
    }
    // A shorter buffer gets the start of the report, and the whole report is still removed from
    // the queue.
    const std::size_t n = std::min(length, kReportSize);
    std::memcpy(buffer, session->out.front().data(), n);
    session->out.pop_front();
    return static_cast<int>(n);
}

int FakeAuthenticator::ioWrite(void* handle, const unsigned char* buffer, std::size_t length) {
    auto* session = static_cast<Session*>(handle);
    // Report id 0, then one 64-byte report.
    if (!session->key->plugged_ || length != kReportSize + 1 || buffer[0] != 0) {
        return -1;
    }
    const unsigned char* report = buffer + 1;
    std::uint32_t cid = 0;
    std::memcpy(&cid, report, 4);
    // A first report starts over, discarding any message still incomplete in this session.
    if ((report[4] & 0x80) != 0) {
        session->cid = cid;
        session->command = report[4] & 0x7f;
        // The length is big-endian: the bytes 01 2c announce 300.
        session->expected = static_cast<std::size_t>(report[5] << 8 | report[6]);
        // The minimum drops the padding of a short message: 10 announced bytes take 10, and 300
        // take the 57 that fit.
        session->message.assign(report + 7, report + 7 + std::min(session->expected, kInitData));
        session->receiving = true;
    } else if (session->receiving && cid == session->cid) {
        // Cuts the padding of the last report: for 300 bytes, 57 and four times 59 make 293, so
        // the fifth continuation gives 7.
        const std::size_t n = std::min(session->expected - session->message.size(), kContData);
        session->message.insert(session->message.end(), report + 5, report + 5 + n);
    } else {
        // A stray continuation, or one for another channel, is dropped but reported as written, so
        // the host sees no I/O error.
        return static_cast<int>(length);
    }
    // A message with an announced length of 0 is complete with its first report.
    if (session->message.size() == session->expected) {
        session->receiving = false;
        session->key->handleMessage(*session, session->cid, session->command, session->message);
    }
    return static_cast<int>(length);
}

void FakeAuthenticator::handleMessage(Session& session, std::uint32_t cid, std::uint8_t command,
                                      const std::vector<std::uint8_t>& payload) {
    switch (command) {
    case kHidInit: {
        if (payload.size() != 8) {
            session.send(cid, kHidError, {kInvalidParameter});
            return;
        }
        // A request on the broadcast channel is given a new channel; one on an existing channel
        // keeps it.
        const std::uint32_t channel = cid == kBroadcastCid ? next_cid_++ : cid;
        // The reply starts with the host's 8-byte nonce, by which the host recognises its own
        // answer. With channel, versions and capabilities it comes to 8 + 4 + 4 + 1 = 17 bytes.
        Bytes reply = payload;
        reply.resize(8 + 4);
        std::memcpy(reply.data() + 8, &channel, 4);
        reply.push_back(2);  // CTAPHID protocol version
        reply.push_back(1);  // device version
        reply.push_back(0);
        reply.push_back(0);
        // Capabilities: wink, CBOR (unless U2F only), no CTAP1 messages.
        reply.push_back(static_cast<std::uint8_t>(0x01 | (options_.cbor ? 0x04 | 0x08 : 0)));
        session.send(cid, kHidInit, reply);
        return;
    }
    case kHidPing:
        session.send(cid, kHidPing, payload);
        return;
    case kHidCancel:
        // A cancel gets no answer of its own, and since requests finish within the write that
        // completes them, none is pending here.
        return;
    case kHidCbor: {
        if (!options_.cbor) {
            session.send(cid, kHidError, {kInvalidCommand});
            return;
        }
        Reply reply = handleCbor(payload);
        if (reply.touched) {
            // Queued ahead of the result, so the host has to read past them as it would while a
            // real key blinks.
            for (int i = 0; i < keepalives; ++i) {
                session.send(cid, kHidKeepAlive, {2});  // waiting for the user's presence
            }
        }
        Bytes out{reply.status};
        // An error goes out as the status byte alone, even if a handler had set a body.
        if (reply.status == kOk && reply.body) {
            const Bytes body = reply.body->encode();
            out.insert(out.end(), body.begin(), body.end());
        }
        session.send(cid, kHidCbor, out);
        return;
    }
    default:
        session.send(cid, kHidError, {kInvalidCommand});
        return;
    }
}

FakeAuthenticator::Reply FakeAuthenticator::handleCbor(const std::vector<std::uint8_t>& payload) {
    if (payload.empty()) {
        return {kInvalidCbor};
    }
    const std::uint8_t command = payload[0];
    std::optional<CborValue> request;
    // decode accepts exactly one item, so trailing bytes are an error. A command without
    // parameters becomes an empty map, which lets the handlers report missing members in the usual
    // way.
    if (payload.size() > 1) {
        request = CborValue::decode(payload.data() + 1, payload.size() - 1);
        if (!request) {
            return {kInvalidCbor};
        }
    } else {
        request = CborValue::map({});
    }

    // The request is logged before it is carried out, so tests also see those that fail.
    Request seen;
    seen.command = command;
    if (command == kClientPin || command == kCredentialManagement ||
        command == kCredentialManagementPreview) {
        // ClientPIN has its subcommand under key 2, as key 1 holds the PIN protocol; credential
        // management has it under key 1.
        const auto sub = request->at(command == kClientPin ? 2 : 1);
        seen.subcommand = sub ? sub->asInteger() : std::nullopt;
    }
    // The PIN authentication parameter sits under 8 for MakeCredential, 6 for GetAssertion and 4
    // for credential management.
    const std::int64_t pinAuthKey =
        command == kMakeCredential ? 8 : command == kGetAssertion ? 6 : 4;
    // Records that the parameter was sent, not that it is valid; it stays false for ClientPIN and
    // GetInfo.
    seen.pin_auth = command != kClientPin && command != kGetInfo && request->at(pinAuthKey).has_value();
    requests_.push_back(seen);
    // An injected status returns before the handler runs, so the handler uses up no PIN attempt
    // and stores no credential.
    if (fail) {
        if (const auto status = fail(seen)) {
            return {*status};
        }
    }

    switch (command) {
    case kGetInfo:
        return getInfo();
    case kClientPin:
        return clientPin(*request);
    case kMakeCredential:
        return makeCredential(*request);
    case kGetAssertion:
        return getAssertion(*request);
    case kGetNextAssertion:
        return nextAssertion();
    case kCredentialManagement:
    case kCredentialManagementPreview:
        return credentialManagement(*request);
    default:
        return {kInvalidCommand};
    }
}

FakeAuthenticator::Reply FakeAuthenticator::getInfo() const {
    std::vector<CborValue> versions;
    for (const std::string& version : options_.versions) {
        versions.push_back(CborValue::text(version));
    }
    // In CTAP2 a clientPin value of false means that the key supports a PIN but has none set;
    // leaving the option out would mean no support.
    std::vector<std::pair<CborValue, CborValue>> settings = {
        {CborValue::text("rk"), CborValue::boolean(true)},
        {CborValue::text("up"), CborValue::boolean(true)},
        {CborValue::text("plat"), CborValue::boolean(false)},
        {CborValue::text("clientPin"), CborValue::boolean(options_.pin.has_value())},
    };
    // An empty name leaves the option out, and the key then does not announce credential
    // management.
    if (!options_.credential_management_option.empty()) {
        settings.emplace_back(CborValue::text(options_.credential_management_option),
                              CborValue::boolean(true));
    }
    std::vector<CborValue> protocols;
    for (std::uint8_t protocol : options_.pin_protocols) {
        protocols.push_back(CborValue::integer(protocol));
    }
    Reply reply;
    // Response members: 1 versions, 3 AAGUID, 4 options, 5 the largest message size, 6 the PIN
    // protocols.
    reply.body = CborValue::map({
        {CborValue::integer(1), CborValue::array(std::move(versions))},
        {CborValue::integer(3), CborValue::bytes(aaguid_.data(), aaguid_.size())},
        {CborValue::integer(4), CborValue::map(std::move(settings))},
        {CborValue::integer(5), CborValue::integer(1200)},
        {CborValue::integer(6), CborValue::array(std::move(protocols))},
    });
    return reply;
}

FakeAuthenticator::Reply FakeAuthenticator::clientPin(const CborValue& request) {
    const auto protocolValue = request.at(1);
    const auto subcommandValue = request.at(2);
    const auto subcommand = subcommandValue ? subcommandValue->asInteger() : std::nullopt;
    if (!subcommand) {
        return {kMissingParameter};
    }
    // The PIN protocol, 0 when absent (no protocol has that number). A plain value rather than an
    // optional: GCC 12 takes the optional for uninitialised at -O2.
    const std::int64_t protocol = protocolValue ? protocolValue->asInteger().value_or(0) : 0;
    // Asking for the retry count involves no cryptography and needs no protocol. The other
    // subcommands have to name one that the key offers.
    if (*subcommand != 1 && std::find(options_.pin_protocols.begin(), options_.pin_protocols.end(),
                                      protocol) == options_.pin_protocols.end()) {
        return {kInvalidParameter};
    }
    Reply reply;
    switch (*subcommand) {
    case 1:  // getPINRetries
        reply.body = CborValue::map({{CborValue::integer(3), CborValue::integer(pin_retries_)}});
        return reply;
    case 2:  // getKeyAgreement
        // CTAP2 labels this key with COSE algorithm -25, although the key derivation follows the
        // PIN protocol.
        reply.body = CborValue::map({{CborValue::integer(1), coseKey(key_agreement_.public_key, -25)}});
        return reply;
    // Both subcommands take the same path and give the same kind of token; the permissions sent
    // with 9 are not read.
    case 5:    // getPinToken
    case 9: {  // getPinUvAuthTokenUsingPinWithPermissions
        if (!options_.pin) {
            return {kPinNotSet};
        }
        // The refusals up to the decrement below cost no attempt.
        if (pin_retries_ <= 0) {
            return {kPinBlocked};
        }
        // A limit of 0 switches this check off. With a limit of 3, the third wrong PIN in a row
        // blocks, and even the right PIN is then refused until powerCycle.
        if (options_.consecutive_pin_failure_limit > 0 &&
            consecutive_failures_ >= options_.consecutive_pin_failure_limit) {
            return {kPinAuthBlocked};
        }
        const auto platformKey = publicKeyOfCose(request.at(3));
        const auto pinHashEnc = bytesAt(request, 6);
        if (!platformKey || !pinHashEnc) {
            return {kMissingParameter};
        }
        const SharedSecret secret =
            deriveSharedSecret(static_cast<std::uint8_t>(protocol), key_agreement_, *platformKey);
        // Counted before the PIN is checked, so a ciphertext that cannot be decrypted costs an
        // attempt as well. Success restores the full count below.
        --pin_retries_;
        const auto pinHash = secret.decrypt(*pinHashEnc);
        // The platform sends the first 16 bytes of the PIN's SHA-256, not the PIN, so the stored
        // PIN is reduced in the same way.
        Bytes expected = sha256(*options_.pin);
        expected.resize(16);
        if (!pinHash || *pinHash != expected) {
            // After a wrong PIN the platform must fetch the new public key before it tries again,
            // because a secret from the old pair no longer matches.
            key_agreement_ = Crypto::Secp256R1::generateKeyPair();
            ++consecutive_failures_;
            // Checked first, so running out of attempts wins when both limits are reached
            // together.
            if (pin_retries_ <= 0) {
                return {kPinBlocked};
            }
            if (options_.consecutive_pin_failure_limit > 0 &&
                consecutive_failures_ >= options_.consecutive_pin_failure_limit) {
                return {kPinAuthBlocked};
            }
            return {kPinInvalid};
        }
        pin_retries_ = options_.pin_retries;
        consecutive_failures_ = 0;
        // A new token replaces the earlier one for all sessions; authentication made with the old
        // one then fails.
        pin_token_ = randomBytes(32);
        pin_token_protocol_ = static_cast<std::uint8_t>(protocol);
        reply.body = CborValue::map({{CborValue::integer(2), CborValue::bytes(secret.encrypt(pin_token_))}});
        return reply;
    }
    default:
        return {kInvalidSubcommand};
    }
}

// Checks that the message was authenticated with the current PIN token. Callers test the result as
// a condition, which needs kOk to be zero. What counts as the message is up to the command: the
// client data hash, or the subcommand with its parameters.
std::uint8_t FakeAuthenticator::checkPinAuth(const std::optional<CborValue>& param,
                                             const std::optional<CborValue>& protocol,
                                             const std::vector<std::uint8_t>& message) const {
    const auto given = param ? param->asBytes() : std::nullopt;
    const auto protocolNumber = protocol ? protocol->asInteger() : std::nullopt;
    if (!given || !protocolNumber) {
        return kMissingParameter;
    }
    // The token is empty until a PIN has been accepted and again after powerCycle. It is valid
    // only under the protocol that it was issued for.
    if (pin_token_.empty() || *protocolNumber != pin_token_protocol_) {
        return kPinAuthInvalid;
    }
    Bytes expected = hmacSha256(pin_token_, message);
    // Protocol 1 sends the first 16 bytes of the HMAC, protocol 2 all 32.
    if (pin_token_protocol_ == 1) {
        expected.resize(16);
    }
    return *given == expected ? kOk : kPinAuthInvalid;
}

// The flag makes handleMessage queue keep-alives before the result. on_touch runs inside the
// host's write call, before any part of this answer can be read.
void FakeAuthenticator::touch(Reply& reply) {
    reply.touched = true;
    if (on_touch) {
        on_touch();
    }
}

FakeAuthenticator::Reply FakeAuthenticator::makeCredential(const CborValue& request) {
    const auto clientDataHash = bytesAt(request, 1);
    const auto rp = request.at(2);
    const auto user = request.at(3);
    const auto parameters = request.at(4);
    const auto rpId = textAt(rp, "id");
    const auto userIdValue = user ? user->at(std::string_view("id")) : std::nullopt;
    const auto userId = userIdValue ? userIdValue->asBytes() : std::nullopt;
    if (!clientDataHash || !rpId || !userId || !parameters) {
        return {kMissingParameter};
    }
    bool es256 = false;
    // One ES256 entry anywhere in the list is enough. A value that is not an array counts as an
    // empty list and ends as an unsupported algorithm.
    for (const CborValue& parameter : parameters->asArray().value_or(std::vector<CborValue>{})) {
        const auto algorithm = parameter.at(std::string_view("alg"));
        es256 = es256 || (algorithm && algorithm->asInteger() == kCoseES256);
    }
    if (!es256) {
        return {kUnsupportedAlgorithm};
    }
    // Without the "rk" option the credential is not resident.
    bool resident = false;
    if (const auto settings = request.at(7)) {
        if (const auto rk = settings->at(std::string_view("rk"))) {
            resident = rk->asBoolean().value_or(false);
        }
    }
    const auto pinAuth = request.at(8);
    // With a PIN set, creation demands authentication, whereas getAssertion goes on without it. A
    // parameter sent to a key without a PIN is still checked.
    if (options_.pin && !pinAuth) {
        return {kPinRequired};
    }
    if (pinAuth) {
        if (const std::uint8_t status = checkPinAuth(pinAuth, request.at(9), *clientDataHash)) {
            return {status};
        }
    }

    Reply reply;
    // Placed after the checks, so a refused request never asks for a touch, and before storing, so
    // on_touch sees the credentials as they were.
    touch(reply);

    Credential credential;
    credential.rp_id = *rpId;
    credential.rp_name = textAt(rp, "name");
    credential.user_id = *userId;
    credential.user_name = textAt(user, "name");
    credential.display_name = textAt(user, "displayName");
    credential.id = randomBytes(options_.credential_id_size);
    credential.key = Crypto::Secp256R1::generateKeyPair();
    // The first assertion raises this before use and so reports 2.
    credential.counter = 1;

    // The order is fixed by WebAuthn: relying-party hash, flags, counter, AAGUID, id length, id,
    // public key. Readers find the parts by offset, so nothing may be moved.
    Bytes authData = sha256(*rpId);
    // 0x41 means user present with credential data attached; PIN authentication makes it 0x45.
    authData.push_back(static_cast<std::uint8_t>(0x41 | (pinAuth ? 0x04 : 0)));  // UP, AT, UV
    appendBigEndian32(authData, credential.counter);
    authData.insert(authData.end(), aaguid_.begin(), aaguid_.end());
    // Two bytes, high byte first: an id of 64 bytes is announced as 00 40.
    authData.push_back(static_cast<std::uint8_t>(credential.id.size() >> 8));
    authData.push_back(static_cast<std::uint8_t>(credential.id.size()));
    authData.insert(authData.end(), credential.id.begin(), credential.id.end());
    const Bytes cose = coseKey(credential.key.public_key, kCoseES256).encode();
    authData.insert(authData.end(), cose.begin(), cose.end());

    // The signature covers the authenticator data followed by the client data hash. The new
    // credential's own key makes it, which is self attestation, so the statement below has no
    // certificate.
    Bytes signed_ = authData;
    signed_.insert(signed_.end(), clientDataHash->begin(), clientDataHash->end());
    const Bytes signature = derSignature(credential.key.private_key, signed_);

    // A credential that is not resident is returned but not stored, so getAssertion does not find
    // it later.
    if (resident) {
        // A resident credential replaces the one of the same relying party and user.
        std::erase_if(credentials_, [&](const Credential& c) {
            return c.rp_id == credential.rp_id && c.user_id == credential.user_id;
        });
        credentials_.push_back(credential);
    }
    reply.body = CborValue::map({
        {CborValue::integer(1), CborValue::text("packed")},
        {CborValue::integer(2), CborValue::bytes(authData)},
        {CborValue::integer(3), CborValue::map({{CborValue::text("alg"), CborValue::integer(kCoseES256)},
                                                {CborValue::text("sig"), CborValue::bytes(signature)}})},
    });
    return reply;
}

FakeAuthenticator::Reply FakeAuthenticator::assertionReply(Credential& credential,
                                                           const std::vector<std::uint8_t>& clientDataHash,
                                                           bool userVerified,
                                                           std::optional<std::size_t> total) {
    // Raised before use, so successive assertions of one credential carry rising counters, by
    // which a relying party can spot a cloned key.
    ++credential.counter;
    Bytes authData = sha256(credential.rp_id);
    authData.push_back(static_cast<std::uint8_t>(0x01 | (userVerified ? 0x04 : 0)));
    appendBigEndian32(authData, credential.counter);
    // Runs before signing, so the signature matches the edited data. The hook for the signature
    // runs afterwards, so its changes are not signed over.
    if (edit_assertion_auth_data) {
        edit_assertion_auth_data(authData);
    }
    Bytes signed_ = authData;
    signed_.insert(signed_.end(), clientDataHash.begin(), clientDataHash.end());
    Bytes signature = derSignature(credential.key.private_key, signed_);
    if (edit_assertion_signature) {
        edit_assertion_signature(signature);
    }
    std::vector<std::pair<CborValue, CborValue>> entries = {
        {CborValue::integer(1), credentialDescriptor(credential.id)},
        {CborValue::integer(2), CborValue::bytes(authData)},
        {CborValue::integer(3), CborValue::bytes(signature)},
        {CborValue::integer(4), userEntity(credential, userVerified)},
    };
    // The number of matches goes into the first reply alone, and only when nextAssertion has more
    // to give.
    if (total) {
        entries.emplace_back(CborValue::integer(5), CborValue::integer(static_cast<std::int64_t>(*total)));
    }
    Reply reply;
    reply.body = CborValue::map(std::move(entries));
    return reply;
}

FakeAuthenticator::Reply FakeAuthenticator::getAssertion(const CborValue& request) {
    const auto rpIdValue = request.at(1);
    const auto rpId = rpIdValue ? rpIdValue->asText() : std::nullopt;
    const auto clientDataHash = bytesAt(request, 2);
    if (!rpId || !clientDataHash) {
        return {kMissingParameter};
    }
    const auto pinAuth = request.at(6);
    // Without the parameter the assertion is still made, with the user-verified flag clear and no
    // user names.
    if (pinAuth) {
        if (const std::uint8_t status = checkPinAuth(pinAuth, request.at(7), *clientDataHash)) {
            return {status};
        }
    }
    std::vector<Bytes> allowed;
    if (const auto allowList = request.at(3)) {
        for (const CborValue& descriptor : allowList->asArray().value_or(std::vector<CborValue>{})) {
            if (const auto id = descriptor.at(std::string_view("id"))) {
                // An id that is not a byte string becomes an empty entry. It keeps the list from
                // being empty, which would admit every credential of the relying party.
                allowed.push_back(id->asBytes().value_or(Bytes{}));
            }
        }
    }
    // A new request drops whatever an earlier one had not yet fetched.
    pending_assertions_.clear();
    for (const Credential& credential : credentials_) {
        if (credential.rp_id == *rpId &&
            (allowed.empty() || std::find(allowed.begin(), allowed.end(), credential.id) != allowed.end())) {
            // Ids are queued instead of pointers, as the credential may be deleted or replaced
            // before its turn.
            pending_assertions_.push_back(credential.id);
        }
    }
    if (pending_assertions_.empty()) {
        return {kNoCredentials};
    }
    const std::size_t total = pending_assertions_.size();
    // Kept for nextAssertion, whose request has no parameters but must sign the same hash with the
    // same verification flag.
    pending_client_data_hash_ = *clientDataHash;
    pending_user_verified_ = pinAuth.has_value();
    // Cannot be null: the id was taken from credentials_ just above.
    Credential* first = credentialById(pending_assertions_.front());
    pending_assertions_.pop_front();
    Reply reply = assertionReply(*first, *clientDataHash, pending_user_verified_,
                                 total > 1 ? std::optional<std::size_t>(total) : std::nullopt);
    // Reached on success only, after the counter has been raised. nextAssertion asks for no
    // further touch.
    touch(reply);
    return reply;
}

FakeAuthenticator::Reply FakeAuthenticator::nextAssertion() {
    while (!pending_assertions_.empty()) {
        Credential* next = credentialById(pending_assertions_.front());
        pending_assertions_.pop_front();
        // Skips credentials deleted since the queue was filled, so fewer may follow than the
        // announced total.
        if (next != nullptr) {
            return assertionReply(*next, pending_client_data_hash_, pending_user_verified_, std::nullopt);
        }
    }
    return {kNotAllowed};
}

FakeAuthenticator::Reply FakeAuthenticator::credentialManagement(const CborValue& request) {
    const auto subcommandValue = request.at(1);
    const auto subcommand = subcommandValue ? subcommandValue->asInteger() : std::nullopt;
    if (!subcommand) {
        return {kMissingParameter};
    }
    const auto params = request.at(2);
    // Subcommands 3 and 5 are left out because they continue an enumeration whose beginning was
    // authenticated, and they carry no parameter of their own.
    if (*subcommand == 1 || *subcommand == 2 || *subcommand == 4 || *subcommand == 6) {
        const auto pinAuth = request.at(4);
        if (!pinAuth) {
            return {kPinRequired};
        }
        // The authenticated message is the subcommand byte followed by the encoded parameters;
        // subcommand 2 without any gives the single byte 02. The parameters are encoded again from
        // the decoded item, so the check holds if encode reproduces the sender's bytes.
        Bytes message{static_cast<std::uint8_t>(*subcommand)};
        if (params) {
            const Bytes encoded = params->encode();
            message.insert(message.end(), encoded.begin(), encoded.end());
        }
        if (const std::uint8_t status = checkPinAuth(pinAuth, request.at(3), message)) {
            return {status};
        }
    }

    Reply reply;
    // Fills the shared reply for one relying party; the total is added for the first one only.
    const auto rpReply = [&](const std::string& rpId, bool withTotal, std::size_t total) {
        std::optional<std::string> name;
        // Goes through all credentials, so with differing names the last one stored wins.
        for (const Credential& credential : credentials_) {
            if (credential.rp_id == rpId && credential.rp_name) {
                name = credential.rp_name;
            }
        }
        std::vector<std::pair<CborValue, CborValue>> rp = {{CborValue::text("id"), CborValue::text(rpId)}};
        if (name) {
            rp.emplace_back(CborValue::text("name"), CborValue::text(*name));
        }
        const Bytes hash = sha256(rpId);
        std::vector<std::pair<CborValue, CborValue>> entries = {
            {CborValue::integer(3), CborValue::map(std::move(rp))},
            {CborValue::integer(4), CborValue::bytes(hash)},
        };
        if (withTotal) {
            entries.emplace_back(CborValue::integer(5), CborValue::integer(static_cast<std::int64_t>(total)));
        }
        reply.body = CborValue::map(std::move(entries));
    };
    // Fills the shared reply for one credential: 6 user, 7 descriptor, 8 public key, 9 total, 10
    // protection level. The names are included because the enumeration was PIN-authenticated.
    const auto credentialReply = [&](const Credential& credential, bool withTotal, std::size_t total) {
        std::vector<std::pair<CborValue, CborValue>> entries = {
            {CborValue::integer(6), userEntity(credential, true)},
            {CborValue::integer(7), credentialDescriptor(credential.id)},
            {CborValue::integer(8), coseKey(credential.key.public_key, kCoseES256)},
        };
        if (withTotal) {
            entries.emplace_back(CborValue::integer(9), CborValue::integer(static_cast<std::int64_t>(total)));
        }
        entries.emplace_back(CborValue::integer(10), CborValue::integer(1));
        reply.body = CborValue::map(std::move(entries));
    };

    switch (*subcommand) {
    case 1:  // getCredsMetadata
        // Member 1 is the number of stored credentials, and 2 the room left, a fixed 25 that does
        // not shrink as credentials are added.
        reply.body = CborValue::map({
            {CborValue::integer(1), CborValue::integer(static_cast<std::int64_t>(credentials_.size()))},
            {CborValue::integer(2), CborValue::integer(25)},
        });
        return reply;
    case 2: {  // enumerateRPsBegin
        pending_rps_.clear();
        for (const Credential& credential : credentials_) {
            // Each relying party is listed once, in order of first appearance: credentials for a,
            // b and a give a total of 2.
            if (std::find(pending_rps_.begin(), pending_rps_.end(), credential.rp_id) == pending_rps_.end()) {
                pending_rps_.push_back(credential.rp_id);
            }
        }
        if (pending_rps_.empty()) {
            return {kNoCredentials};
        }
        // Taken before the pop, because the announced total includes the entry in this reply.
        const std::size_t total = pending_rps_.size();
        const std::string first = pending_rps_.front();
        pending_rps_.pop_front();
        rpReply(first, true, total);
        return reply;
    }
    case 3: {  // enumerateRPsGetNextRP
        if (pending_rps_.empty()) {
            return {kNotAllowed};
        }
        const std::string next = pending_rps_.front();
        pending_rps_.pop_front();
        rpReply(next, false, 0);
        return reply;
    }
    case 4: {  // enumerateCredentialsBegin
        const auto hash = params ? bytesAt(*params, 1) : std::nullopt;
        if (!hash) {
            return {kMissingParameter};
        }
        pending_credentials_.clear();
        for (const Credential& credential : credentials_) {
            // The request names the relying party by the SHA-256 of its id, so each stored id is
            // hashed for the comparison.
            if (sha256(credential.rp_id) == *hash) {
                pending_credentials_.push_back(credential.id);
            }
        }
        if (pending_credentials_.empty()) {
            return {kNoCredentials};
        }
        const std::size_t total = pending_credentials_.size();
        const Credential* first = credentialById(pending_credentials_.front());
        pending_credentials_.pop_front();
        credentialReply(*first, true, total);
        return reply;
    }
    case 5: {  // enumerateCredentialsGetNextCredential
        // Deleting credentials during an enumeration is allowed for: ids that no longer resolve
        // are passed over until one does or the queue ends.
        while (!pending_credentials_.empty()) {
            const Credential* next = credentialById(pending_credentials_.front());
            pending_credentials_.pop_front();
            if (next != nullptr) {
                credentialReply(*next, false, 0);
                return reply;
            }
        }
        return {kNotAllowed};
    }
    case 6: {  // deleteCredential
        const auto descriptor = params ? params->at(2) : std::nullopt;
        const auto idValue = descriptor ? descriptor->at(std::string_view("id")) : std::nullopt;
        const auto id = idValue ? idValue->asBytes() : std::nullopt;
        if (!id) {
            return {kMissingParameter};
        }
        // The enumeration queues are left alone; an id deleted here is skipped when its turn
        // comes.
        const std::size_t removed =
            std::erase_if(credentials_, [&](const Credential& c) { return c.id == *id; });
        return {removed == 0 ? kNoCredentials : kOk};
    }
    default:
        return {kInvalidSubcommand};
    }
}

}  // namespace QD::Testkit
