#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qd/crypto.h"
#include "tindrel/engine/nodemeta.h"
#include "tindrel/engine/protocol.h"

namespace QD::Testkit {

using Bytes = std::vector<std::uint8_t>;

// A remote node that a test scripts byte by byte: it builds handshake datagrams, derives session
// keys and seals and opens frames with code of its own, so that a node under test is checked
// against the wire format rather than against itself.
class WireNode {
public:
    // With extension type 0 the registered key is the signing key's public half; with 1 to 3 a
    // separate registration key signs an extension for the signing key, stamped `timestamp`
    // (now when 0).
    explicit WireNode(const Protocol::NodeId& id, std::uint8_t extensionType = 0,
                      std::uint64_t timestamp = 0);
    // Without an extension, signing with `signingKey`: a node whose key another node already
    // knows, such as a real node's identity that the wire speaks for.
    WireNode(const Protocol::NodeId& id, const Crypto::Secp256R1::KeyPair& signingKey);

    const Protocol::NodeId& id() const { return id_; }
    const Crypto::Secp256R1::KeyPair& signingKey() const { return signing_; }
    // The key a node must know for this one to verify its handshake.
    const Crypto::Secp256R1::PublicKey& registeredKey() const;
    NodeMeta meta(bool orchestrator, const TransportAddress& address = TransportAddress()) const;
    // Replaces the extension block with one of `type` stamped `timestamp`.
    void setExtension(std::uint8_t type, std::uint64_t timestamp);

    Protocol::Challenge challenge;
    Crypto::Secp256R1::KeyPair ephemeral;
    // The type byte and the extension, or nothing.
    Bytes extension_block;

    // Whole datagrams from this node.
    Bytes unauthenticated(Protocol::Unauthenticated word, const Bytes& body) const;
    Bytes hello() const;
    Bytes keyExchange(const Protocol::Challenge& echoed) const;
    Bytes handshakeError(const Protocol::Challenge& echoed, std::string_view text) const;
    // A registration for a receiver whose registered key is `receiverKey`.
    Bytes registerPublicKey(const Crypto::Secp256R1::PublicKey& receiverKey, std::string_view token,
                            const Crypto::Secp256R1::PublicKey& registrationKey) const;
    Bytes echo(std::uint8_t kind, std::uint16_t identifier) const;

    // Session keys from our ephemeral key and the remote one, with the info labels of each
    // direction given by the test.
    void deriveKeys(const Crypto::Secp256R1::PublicKey& remoteEphemeral, const char* sendInfo,
                    const char* receiveInfo);
    // A frame from this node with `counter`, sealed with the sending key.
    Bytes frame(std::uint64_t counter, Protocol::MsgType type, const Bytes& payload) const;
    // A frame with the next counter of this node's sending direction.
    Bytes nextFrame(Protocol::MsgType type, const Bytes& payload) { return frame(next_counter++, type, payload); }
    // The counter of nextFrame; 16 after every deriveKeys.
    std::uint64_t next_counter = Protocol::kFirstCounter;
    struct Opened {
        Protocol::NodeId sender;
        std::uint64_t counter = 0;
        Protocol::MsgType type{};
        Bytes payload;
    };
    // Opens a frame with the receiving key; throws when it does not authenticate.
    Opened open(const Bytes& datagram) const;

    // Reading datagrams of the node under test.
    static Protocol::Header header(const Bytes& datagram);
    static Protocol::HelloMsg helloOf(const Bytes& datagram);
    static Protocol::KeyExchangeMsg keyExchangeOf(const Bytes& datagram);
    // Body bytes after the outer header.
    static Bytes bodyOf(const Bytes& datagram);

private:
    Protocol::NodeId id_;
    Crypto::Secp256R1::KeyPair signing_;
    Crypto::Secp256R1::KeyPair registration_;
    std::uint8_t extension_type_;
    Crypto::AES256_GCM::Key send_key_;
    Crypto::AES256_GCM::Key receive_key_;
};

// The little-endian bytes of a KeepAlive value, and the value of such a payload.
Bytes keepAlivePayload(std::uint64_t value);
std::uint64_t keepAliveValue(const Bytes& payload);

// Whether `signature` over SHA-256 of `data` verifies with `key`.
bool signedBy(const Crypto::Secp256R1::Signature& signature, const Crypto::Secp256R1::PublicKey& key,
              const void* data, std::size_t length);

}  // namespace QD::Testkit
