#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "qd/crypto.h"
#include "qd/ipv6address.h"
#include "qd/octetarray.h"
#include "tindrel/engine/littleendian.h"
#include "tindrel/engine/transportaddress.h"

// The peer-to-peer datagram protocol. Every record below is byte-aligned and has exactly the size
// and field offsets of the wire (checked at compile time below); integers are little-endian
// through LittleEndian<>, so records are read and written in place inside packet buffers.
namespace QD::Protocol {

struct ChallengeTag {};
// 32 random bytes that one side of a handshake signs and the other echoes.
using Challenge = OctetArray<ChallengeTag, 32, 0, true, false>;

using PublicKey = Crypto::Secp256R1::PublicKey;
using Signature = Crypto::Secp256R1::Signature;

// The 64-bit word of the outer header: values up to 15 name an unauthenticated message, larger
// values are the counter of an encrypted frame.
enum class Unauthenticated : std::uint64_t {
    Hello = 0,
    KeyExchange = 1,
    RegisterPublicKey = 2,
    Echo = 4,
    HandshakeError = 15,
};

inline constexpr std::uint64_t kLastUnauthenticatedWord = 15;
inline constexpr std::uint64_t kFirstCounter = 16;

// Inner message type of an encrypted frame.
enum class MsgType : std::uint8_t {
    KeepAlive = 1,
    KeepAliveReply = 2,
    Connect = 3,
    ConnectRequest = 4,
    Data = 5,
    ControlTunnelMessage = 6,
    RelayTo = 7,
    Relayed = 8,
    PeerTransportAddressRequest = 9,
    PeerTransportAddress = 10,
};

// Sizes shared by the senders and receivers.
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kInnerHeaderSize = 2;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kFrameOverhead = kHeaderSize + kInnerHeaderSize + kTagSize;  // 34
inline constexpr std::size_t kMaxDatagramSize = 2048;  // receive buffer; send buffers of RelayTo
inline constexpr std::size_t kMaxDataPacketSize = 1280;
inline constexpr std::size_t kMaxKeepAlivePayload = 1280;
inline constexpr std::uint64_t kCertificateKeepAliveLimit = 64;  // values up to this carry a cert
inline constexpr std::size_t kMaxRegistrationTokenLength = 63;

// Outer header at the start of every datagram; also the first 16 bytes of a Relayed payload.
struct Header {
    NodeId sender;
    U64 word;
};

struct HelloMsg {
    Challenge challenge;
    Signature challenge_signature;  // over the challenge, by the sender's signing key
    // followed by the signing extension block, or nothing
};

struct KeyExchangeMsg {
    Challenge echoed_challenge;  // the receiver's own challenge
    Challenge challenge;         // the sender's own challenge
    PublicKey ephemeral_key;
    Signature signature;  // over the 128 bytes before it, by the sender's signing key
    // followed by the signing extension block, or nothing
};

// Plaintext of a registration, encrypted into RegisterPublicKeyMsg::record.
struct RegistrationRecord {
    std::uint8_t token[64];  // ASCII, NUL-terminated, at most 63 characters, zero-padded
    Challenge challenge;
    PublicKey registration_key;
};

struct RegisterPublicKeyMsg {
    PublicKey ephemeral_key;
    std::uint8_t record[sizeof(RegistrationRecord)];  // AES-256-GCM, ECDH key, nonce 1
    std::uint8_t tag[kTagSize];
};

struct EchoMsg {
    static constexpr std::uint8_t kRequest = 8;
    static constexpr std::uint8_t kAnswer = 0;

    std::uint8_t kind;
    U16 identifier;
};

// Start of a HandshakeError body: the text (text_length bytes, no NUL) and a signature over
// everything before the signature follow.
struct HandshakeErrorHeader {
    Challenge echoed_challenge;
    U16 text_length;
};

// First two bytes of an encrypted frame's plaintext.
struct InnerHeader {
    static constexpr std::uint8_t kVersion = 1;

    std::uint8_t version;  // sent as 1, not examined
    MsgType type;
};

struct KeepAliveMsg {
    U64 value;
    // a certificate in PEM text may follow (values up to kCertificateKeepAliveLimit)
};

struct ConnectMsg {
    NodeId target;
    PublicKey ephemeral_key;
    IPv4Address local_address;  // 0.0.0.0 when unknown
    U16 local_port;             // 0 when the local address is unknown
};

// An IP version byte, 16 address bytes (IPv4 in the first four) and a port.
struct WireAddress {
    std::uint8_t ip_version;
    std::uint8_t address[16];
    U16 port;

    // The null address for a version other than 4 and 6.
    TransportAddress toTransportAddress() const noexcept;
    // Writes every byte; the null address becomes version 0, zero bytes, port 0.
    void set(const TransportAddress& transportAddress) noexcept;
};

struct ConnectRequestMsg {
    NodeId requester;
    PublicKey ephemeral_key;
    WireAddress address;
};

struct PeerTransportAddressRequestMsg {
    NodeId node;
};

struct PeerTransportAddressMsg {
    NodeId node;
    WireAddress address;
};

// Start of a RelayTo payload; the inner header's encrypted frame follows. A Relayed payload is the
// same without the destination.
struct RelayToHeader {
    NodeId destination;
    Header inner;
};

// Signed identity extensions, as they follow their type byte in a Hello or KeyExchange.
enum class SigningExtensionType : std::uint8_t { None = 0, FIDO = 1, App = 2, SSO = 3 };

struct FIDOSignatureExtension {
    static constexpr SigningExtensionType kType = SigningExtensionType::FIDO;
    static constexpr std::size_t kSignedSize = 72;  // session key and timestamp

    PublicKey session_key;
    U64 timestamp;
    std::uint8_t authenticator_data[37];  // rp id hash, flags, counter, as the key returned them
    Signature signature;  // over authenticator data || SHA-256(bytes 0..71), registered key
};

struct AppSignatureExtension {
    static constexpr SigningExtensionType kType = SigningExtensionType::App;
    static constexpr std::size_t kSignedSize = 72;

    PublicKey session_key;
    U64 timestamp;
    Signature signature;  // over SHA-256(bytes 0..71), registered key
};

struct SSOSignatureExtension {
    static constexpr SigningExtensionType kType = SigningExtensionType::SSO;
    static constexpr std::size_t kSignedSize = 80;

    std::uint8_t issuer_data[8];  // not read; covered by the signature
    PublicKey session_key;
    U64 timestamp;
    Signature signature;  // over SHA-256(bytes 0..79), registered key
};

// Size of the extension of a type (without its type byte); 0 for unknown types.
constexpr std::size_t signingExtensionSize(std::uint8_t type) noexcept {
    switch (static_cast<SigningExtensionType>(type)) {
    case SigningExtensionType::FIDO:
        return sizeof(FIDOSignatureExtension);
    case SigningExtensionType::App:
        return sizeof(AppSignatureExtension);
    case SigningExtensionType::SSO:
        return sizeof(SSOSignatureExtension);
    default:
        return 0;
    }
}

// Layout checks: every record is byte-aligned, trivially copyable and exactly as wide as the wire.
#define QD_WIRE_RECORD(T, size)                                                              \
    static_assert(sizeof(T) == (size), #T " size");                                          \
    static_assert(alignof(T) == 1, #T " alignment");                                         \
    static_assert(std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>, #T)
#define QD_WIRE_FIELD(T, field, offset) \
    static_assert(offsetof(T, field) == (offset), #T "::" #field " offset")

QD_WIRE_RECORD(Challenge, 32);
QD_WIRE_RECORD(PublicKey, 64);
QD_WIRE_RECORD(Signature, 64);

QD_WIRE_RECORD(Header, 16);
QD_WIRE_FIELD(Header, sender, 0);
QD_WIRE_FIELD(Header, word, 8);

QD_WIRE_RECORD(HelloMsg, 96);
QD_WIRE_FIELD(HelloMsg, challenge, 0);
QD_WIRE_FIELD(HelloMsg, challenge_signature, 32);

QD_WIRE_RECORD(KeyExchangeMsg, 192);
QD_WIRE_FIELD(KeyExchangeMsg, echoed_challenge, 0);
QD_WIRE_FIELD(KeyExchangeMsg, challenge, 32);
QD_WIRE_FIELD(KeyExchangeMsg, ephemeral_key, 64);
QD_WIRE_FIELD(KeyExchangeMsg, signature, 128);

QD_WIRE_RECORD(RegistrationRecord, 160);
QD_WIRE_FIELD(RegistrationRecord, token, 0);
QD_WIRE_FIELD(RegistrationRecord, challenge, 64);
QD_WIRE_FIELD(RegistrationRecord, registration_key, 96);

QD_WIRE_RECORD(RegisterPublicKeyMsg, 240);
QD_WIRE_FIELD(RegisterPublicKeyMsg, ephemeral_key, 0);
QD_WIRE_FIELD(RegisterPublicKeyMsg, record, 64);
QD_WIRE_FIELD(RegisterPublicKeyMsg, tag, 224);

QD_WIRE_RECORD(EchoMsg, 3);
QD_WIRE_FIELD(EchoMsg, kind, 0);
QD_WIRE_FIELD(EchoMsg, identifier, 1);

QD_WIRE_RECORD(HandshakeErrorHeader, 34);
QD_WIRE_FIELD(HandshakeErrorHeader, echoed_challenge, 0);
QD_WIRE_FIELD(HandshakeErrorHeader, text_length, 32);

QD_WIRE_RECORD(InnerHeader, 2);
QD_WIRE_FIELD(InnerHeader, version, 0);
QD_WIRE_FIELD(InnerHeader, type, 1);

QD_WIRE_RECORD(KeepAliveMsg, 8);
QD_WIRE_FIELD(KeepAliveMsg, value, 0);

QD_WIRE_RECORD(ConnectMsg, 78);
QD_WIRE_FIELD(ConnectMsg, target, 0);
QD_WIRE_FIELD(ConnectMsg, ephemeral_key, 8);
QD_WIRE_FIELD(ConnectMsg, local_address, 72);
QD_WIRE_FIELD(ConnectMsg, local_port, 76);

QD_WIRE_RECORD(WireAddress, 19);
QD_WIRE_FIELD(WireAddress, ip_version, 0);
QD_WIRE_FIELD(WireAddress, address, 1);
QD_WIRE_FIELD(WireAddress, port, 17);

QD_WIRE_RECORD(ConnectRequestMsg, 91);
QD_WIRE_FIELD(ConnectRequestMsg, requester, 0);
QD_WIRE_FIELD(ConnectRequestMsg, ephemeral_key, 8);
QD_WIRE_FIELD(ConnectRequestMsg, address, 72);
static_assert(offsetof(ConnectRequestMsg, address) + offsetof(WireAddress, address) == 73);
static_assert(offsetof(ConnectRequestMsg, address) + offsetof(WireAddress, port) == 89);

QD_WIRE_RECORD(PeerTransportAddressRequestMsg, 8);
QD_WIRE_FIELD(PeerTransportAddressRequestMsg, node, 0);

QD_WIRE_RECORD(PeerTransportAddressMsg, 27);
QD_WIRE_FIELD(PeerTransportAddressMsg, node, 0);
QD_WIRE_FIELD(PeerTransportAddressMsg, address, 8);
static_assert(offsetof(PeerTransportAddressMsg, address) + offsetof(WireAddress, address) == 9);
static_assert(offsetof(PeerTransportAddressMsg, address) + offsetof(WireAddress, port) == 25);

QD_WIRE_RECORD(RelayToHeader, 24);
QD_WIRE_FIELD(RelayToHeader, destination, 0);
QD_WIRE_FIELD(RelayToHeader, inner, 8);

QD_WIRE_RECORD(FIDOSignatureExtension, 173);
QD_WIRE_FIELD(FIDOSignatureExtension, session_key, 0);
QD_WIRE_FIELD(FIDOSignatureExtension, timestamp, 64);
QD_WIRE_FIELD(FIDOSignatureExtension, authenticator_data, 72);
QD_WIRE_FIELD(FIDOSignatureExtension, signature, 109);

QD_WIRE_RECORD(AppSignatureExtension, 136);
QD_WIRE_FIELD(AppSignatureExtension, session_key, 0);
QD_WIRE_FIELD(AppSignatureExtension, timestamp, 64);
QD_WIRE_FIELD(AppSignatureExtension, signature, 72);

QD_WIRE_RECORD(SSOSignatureExtension, 144);
QD_WIRE_FIELD(SSOSignatureExtension, issuer_data, 0);
QD_WIRE_FIELD(SSOSignatureExtension, session_key, 8);
QD_WIRE_FIELD(SSOSignatureExtension, timestamp, 72);
QD_WIRE_FIELD(SSOSignatureExtension, signature, 80);

#undef QD_WIRE_FIELD
#undef QD_WIRE_RECORD

// Whole datagrams.
inline constexpr std::size_t kHelloSize = kHeaderSize + sizeof(HelloMsg);                    // 112
inline constexpr std::size_t kKeyExchangeSize = kHeaderSize + sizeof(KeyExchangeMsg);        // 208
inline constexpr std::size_t kRegisterPublicKeySize = kHeaderSize + sizeof(RegisterPublicKeyMsg);
inline constexpr std::size_t kEchoSize = kHeaderSize + sizeof(EchoMsg);                      // 19
// HandshakeError: fixed part plus the text.
inline constexpr std::size_t kHandshakeErrorFixedSize =
    kHeaderSize + sizeof(HandshakeErrorHeader) + sizeof(Signature);  // 114
static_assert(kHelloSize == 112 && kKeyExchangeSize == 208 && kRegisterPublicKeySize == 256 &&
              kEchoSize == 19 && kHandshakeErrorFixedSize == 114 && kFrameOverhead == 34);
// A RelayTo payload is built in one buffer of kMaxDatagramSize bytes.
inline constexpr std::size_t kMaxRelayedInnerPayload =
    kMaxDatagramSize - sizeof(RelayToHeader) - kInnerHeaderSize - kTagSize;  // 2006
static_assert(kMaxRelayedInnerPayload == 2006);

// The control-tunnel address of node `nodeId` in network `networkId`: the first byte of the
// control-tunnel prefix (0xfc), bytes 1 to 7 of the network id, then the node id.
IPv6Address controlAddress(const NodeId& networkId, const NodeId& nodeId);

}  // namespace QD::Protocol
