#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qd/crypto.h"
#include "qd/octetarray.h"
#include "tindrel/engine/nodemeta.h"
#include "tindrel/engine/transportaddress.h"

namespace QD {

// What DNS publishes for one orchestrator in the TXT records at its own name: the UDP port of its
// transport address, its public key and the lighthouse's signature over the network id, the
// orchestrator's id and that key. Each TXT text is one "name=value" pair.
struct OrchestratorRecord {
    std::uint16_t port = 0;
    Crypto::Secp256R1::PublicKey key{};
    Crypto::Secp256R1::Signature signature{};

    // Reads the texts of a TXT answer. A text that splits at '=' into exactly two pieces (an empty
    // last piece does not count) is a pair; any other text is ignored, and so are unknown names.
    // Names are case-sensitive and the later of two equal names wins. Empty unless "port" is a port
    // (see parsePort) and "key" and "signature" are 128 hexadecimal digits each.
    static std::optional<OrchestratorRecord> parse(const std::vector<std::string>& texts);

    // Decimal digits only, 1 to 65535; empty for anything else.
    static std::optional<std::uint16_t> parsePort(std::string_view text);

    // Whether datagrams can be sent to `address`: an IPv4 or IPv6 address that is not unspecified,
    // multicast, broadcast or (IPv4) reserved, and a port other than 0.
    static bool usableAddress(const TransportAddress& address);
    static bool usableAddress(const IPv4Address& address);
    static bool usableAddress(const IPv6Address& address);
};

// The record signature: ECDSA P-256 with SHA-256 by `lighthouseKey` over the 80 bytes of the
// network id, the orchestrator's id and its public key. The transport address is not signed.
// Throws std::runtime_error when the lighthouse key is no point of the curve.
bool verifyLighthouseOrchestrator(const Protocol::NodeId& networkId, const NodeMeta& orchestrator,
                                  const Crypto::Secp256R1::Signature& signature,
                                  const Crypto::Secp256R1::PublicKey& lighthouseKey);

}  // namespace QD
