/*
 * Builds and reads the protocol's datagrams for one scripted peer. Handshake messages are put
 * together as a body of raw records and wrapped by unauthenticated(), while session traffic is
 * sealed by frame() and read back by open(). The handshake messages draw on the same challenge,
 * ephemeral key and signing key, which stay fixed unless a test changes them. deriveKeys() has to
 * run with the remote ephemeral key before frame() and open() are of use, as it fills the keys of
 * both directions.
 */
#include "wirenode.h"

#include <cstring>
#include <stdexcept>

#include "extensions.h"

namespace QD::Testkit {

namespace {

using namespace QD::Protocol;

// Signs the SHA-256 digest of the data, not the data itself; signedBy() checks the same way.
Crypto::Secp256R1::Signature signDigest(const Crypto::Secp256R1::PrivateKey& key, const void* data,
                                        std::size_t length) {
    const Crypto::SHA256::Hash digest = Crypto::SHA256::hash(data, length);
    return Crypto::Secp256R1::sign(key, digest.data(), digest.size());
}

// Copies the record's memory as it is, so its layout in memory must be the wire layout.
template <typename T>
void append(Bytes& out, const T& record) {
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &record, sizeof(T));
}

// Copying makes any offset usable, aligned or not. Bytes after the record are ignored, which lets
// a Hello be read with its extension block still behind it.
template <typename T>
T recordAt(const Bytes& bytes, std::size_t offset) {
    if (bytes.size() < offset + sizeof(T)) {
        throw std::out_of_range("datagram too short for its record");
    }
    T record;
    std::memcpy(&record, bytes.data() + offset, sizeof(T));
    return record;
}

}  // namespace

// For example, 0x0102 gives 02 01 and then six zero bytes.
Bytes keepAlivePayload(std::uint64_t value) {
    Bytes payload(8);
    for (std::size_t i = 0; i < 8; ++i) {
        payload[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return payload;
}

std::uint64_t keepAliveValue(const Bytes& payload) {
    if (payload.size() < 8) {
        throw std::out_of_range("KeepAlive payload too short");
    }
    std::uint64_t value = 0;
    // Counts i from 7 down to 0, so the last byte ends up highest: 02 01 and six zeros give
    // 0x0102. Bytes past the eighth are ignored.
    for (std::size_t i = 8; i-- > 0;) {
        value = value << 8 | payload[i];
    }
    return value;
}

bool signedBy(const Crypto::Secp256R1::Signature& signature, const Crypto::Secp256R1::PublicKey& key,
              const void* data, std::size_t length) {
    const Crypto::SHA256::Hash digest = Crypto::SHA256::hash(data, length);
    return Crypto::Secp256R1::verify(signature, key, digest.data(), digest.size());
}

WireNode::WireNode(const Protocol::NodeId& id, std::uint8_t extensionType, std::uint64_t timestamp)
    : ephemeral(Crypto::Secp256R1::generateKeyPair()),
      id_(id),
      signing_(Crypto::Secp256R1::generateKeyPair()),
      registration_(Crypto::Secp256R1::generateKeyPair()),
      extension_type_(extensionType) {
    Crypto::randomizeBuffer(challenge.data(), challenge.size());
    if (extensionType != 0) {
        setExtension(extensionType, timestamp != 0 ? timestamp : unixSeconds());
    }
}

// Delegates with extension type 0, so no extension block exists that names the generated signing
// key, and replacing the key afterwards is enough.
WireNode::WireNode(const Protocol::NodeId& id, const Crypto::Secp256R1::KeyPair& signingKey) : WireNode(id) {
    signing_ = signingKey;
}

const Crypto::Secp256R1::PublicKey& WireNode::registeredKey() const {
    return extension_type_ == 0 ? signing_.public_key : registration_.public_key;
}

NodeMeta WireNode::meta(bool orchestrator, const TransportAddress& address) const {
    NodeMeta meta;
    meta.id = id_;
    meta.name = "wire-" + id_.toString();
    meta.public_key = registeredKey();
    meta.is_orchestrator = orchestrator;
    meta.transport_address = address;
    return meta;
}

// Leaves extension_type_ alone, so registeredKey() still goes by the type given at construction.
void WireNode::setExtension(std::uint8_t type, std::uint64_t timestamp) {
    extension_block = makeExtensionBlock(type, {signing_.public_key, registration_.private_key}, timestamp);
}

// The header's word holds the message kind here but the counter in frame(); open() tells them
// apart by kFirstCounter.
Bytes WireNode::unauthenticated(Protocol::Unauthenticated word, const Bytes& body) const {
    Header header;
    header.sender = id_;
    header.word = static_cast<std::uint64_t>(word);
    Bytes out(sizeof(header) + body.size());
    std::memcpy(out.data(), &header, sizeof(header));
    // memcpy must not be given the null pointer that an empty vector's data() may return.
    if (!body.empty()) {
        std::memcpy(out.data() + sizeof(header), body.data(), body.size());
    }
    return out;
}

Bytes WireNode::hello() const {
    HelloMsg hello;
    hello.challenge = challenge;
    // Covers the challenge only; the extension block is added behind the record, outside this
    // signature.
    hello.challenge_signature = signDigest(signing_.private_key, challenge.data(), challenge.size());
    Bytes body;
    append(body, hello);
    body.insert(body.end(), extension_block.begin(), extension_block.end());
    return unauthenticated(Unauthenticated::Hello, body);
}

Bytes WireNode::keyExchange(const Protocol::Challenge& echoed) const {
    KeyExchangeMsg message;
    message.echoed_challenge = echoed;
    message.challenge = challenge;
    message.ephemeral_key = ephemeral.public_key;
    // Covers the fields ahead of `signature`, so both challenges and the ephemeral key must be set
    // before this line.
    message.signature = signDigest(signing_.private_key, &message, offsetof(KeyExchangeMsg, signature));
    Bytes body;
    append(body, message);
    body.insert(body.end(), extension_block.begin(), extension_block.end());
    return unauthenticated(Unauthenticated::KeyExchange, body);
}

Bytes WireNode::handshakeError(const Protocol::Challenge& echoed, std::string_view text) const {
    HandshakeErrorHeader header;
    header.echoed_challenge = echoed;
    header.text_length = static_cast<std::uint16_t>(text.size());
    Bytes body;
    append(body, header);
    body.insert(body.end(), text.begin(), text.end());
    // Signs the header and text gathered so far. The signature is computed before append() grows
    // the body, so it does not cover itself.
    append(body, signDigest(signing_.private_key, body.data(), body.size()));
    return unauthenticated(Unauthenticated::HandshakeError, body);
}

Bytes WireNode::registerPublicKey(const Crypto::Secp256R1::PublicKey& receiverKey, std::string_view token,
                                  const Crypto::Secp256R1::PublicKey& registrationKey) const {
    RegistrationRecord record{};
    // Copies at most 63 bytes: a 70-byte token loses its last 7, and after a shorter one the
    // record stays zero.
    std::memcpy(record.token, token.data(), std::min<std::size_t>(token.size(), 63));
    record.challenge = challenge;
    record.registration_key = registrationKey;
    const Crypto::Secp256R1::SharedSecret secret =
        Crypto::Secp256R1::deriveSharedSecret(ephemeral.private_key, receiverKey);
    RegisterPublicKeyMsg message;
    message.ephemeral_key = ephemeral.public_key;
    // The output runs on from `record` into `tag`, so these two fields must be adjacent. The key
    // comes straight from the shared secret, without the HKDF step of deriveKeys(), and the
    // counter is 1.
    Crypto::AES256_GCM::encrypt(message.record, sizeof(message.record) + sizeof(message.tag), &record,
                                sizeof(record), Crypto::AES256_GCM::Key(secret.data()), 1);
    Bytes body;
    append(body, message);
    return unauthenticated(Unauthenticated::RegisterPublicKey, body);
}

Bytes WireNode::echo(std::uint8_t kind, std::uint16_t identifier) const {
    EchoMsg message;
    message.kind = kind;
    message.identifier = identifier;
    Bytes body;
    append(body, message);
    return unauthenticated(Unauthenticated::Echo, body);
}

// One shared secret serves both directions, told apart by the info label alone, so the other side
// must use the same two labels the other way round. The sending counter starts again with the new
// keys.
void WireNode::deriveKeys(const Crypto::Secp256R1::PublicKey& remoteEphemeral, const char* sendInfo,
                          const char* receiveInfo) {
    const Crypto::Secp256R1::SharedSecret secret =
        Crypto::Secp256R1::deriveSharedSecret(ephemeral.private_key, remoteEphemeral);
    const Crypto::HKDF::PRK prk = Crypto::HKDF::extract(secret.data(), secret.size(), nullptr, 0);
    Crypto::HKDF::expand(prk, sendInfo, send_key_.data(), send_key_.size());
    Crypto::HKDF::expand(prk, receiveInfo, receive_key_.data(), receive_key_.size());
    next_counter = kFirstCounter;
}

// `counter` goes into both the header and the encryption, which is how open() can take it from the
// header. next_counter is not touched, so a test can repeat or skip counters at will.
Bytes WireNode::frame(std::uint64_t counter, Protocol::MsgType type, const Bytes& payload) const {
    Bytes plain{InnerHeader::kVersion, static_cast<std::uint8_t>(type)};
    plain.insert(plain.end(), payload.begin(), payload.end());
    Header header;
    header.sender = id_;
    header.word = counter;
    Bytes out;
    append(out, header);
    // An 8-byte payload makes 10 bytes of plain text with the version and type bytes; the datagram
    // adds the outer header and the tag.
    out.resize(kHeaderSize + plain.size() + kTagSize);
    Crypto::AES256_GCM::encrypt(out.data() + kHeaderSize, out.size() - kHeaderSize, plain.data(), plain.size(),
                                send_key_, counter);
    return out;
}

WireNode::Opened WireNode::open(const Bytes& datagram) const {
    // Throws on a datagram too short for a header, which keeps the size subtraction below from
    // wrapping.
    const Header header = WireNode::header(datagram);
    if (header.word < kFirstCounter) {
        throw std::runtime_error("not a frame");
    }
    // Larger than the plain text needs; `length` tells how much of it was filled, and the payload
    // ends there.
    Bytes plain(datagram.size());
    const std::size_t length = Crypto::AES256_GCM::decrypt(plain.data(), plain.size(), datagram.data() + kHeaderSize,
                                                           datagram.size() - kHeaderSize, receive_key_,
                                                           header.word);
    if (length < kInnerHeaderSize) {
        throw std::runtime_error("frame without inner header");
    }
    Opened opened;
    opened.sender = header.sender;
    opened.counter = header.word;
    opened.type = static_cast<MsgType>(plain[1]);
    opened.payload.assign(plain.begin() + kInnerHeaderSize, plain.begin() + static_cast<std::ptrdiff_t>(length));
    return opened;
}

Protocol::Header WireNode::header(const Bytes& datagram) { return recordAt<Header>(datagram, 0); }

// Does not look at the header's word, so the caller has to check that the datagram is a Hello.
Protocol::HelloMsg WireNode::helloOf(const Bytes& datagram) { return recordAt<HelloMsg>(datagram, kHeaderSize); }

Protocol::KeyExchangeMsg WireNode::keyExchangeOf(const Bytes& datagram) {
    return recordAt<KeyExchangeMsg>(datagram, kHeaderSize);
}

Bytes WireNode::bodyOf(const Bytes& datagram) {
    if (datagram.size() < kHeaderSize) {
        throw std::out_of_range("datagram too short");
    }
    return Bytes(datagram.begin() + kHeaderSize, datagram.end());
}

}  // namespace QD::Testkit
