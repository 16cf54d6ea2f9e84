/*
 * Turns an orchestrator's "name=value" texts into a record with port, public key and signature,
 * and tells whether an address can be used as a destination. It also checks the signature a
 * lighthouse key made over an orchestrator's identity. Parsing yields a complete record or nothing
 * and judges form alone; whether a signature holds is decided separately by
 * verifyLighthouseOrchestrator.
 */
#include "tindrel/host/orchestratorrecord.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <variant>

#include "qd/textutils.h"

namespace QD {

std::optional<OrchestratorRecord> OrchestratorRecord::parse(const std::vector<std::string>& texts) {
    std::optional<std::string_view> port;
    std::optional<std::string_view> key;
    std::optional<std::string_view> signature;
    // Texts that do not split into exactly two pieces, or that carry another name, are skipped
    // without failing the record. When a name occurs twice, the later text wins. The views point
    // into texts, so they stay valid after the loop.
    for (const std::string& text : texts) {
        std::vector<std::string_view> pieces;
        split(std::string_view(text), pieces, "=");
        if (pieces.size() != 2) {
            continue;
        }
        if (pieces[0] == "port") {
            port = pieces[1];
        } else if (pieces[0] == "key") {
            key = pieces[1];
        } else if (pieces[0] == "signature") {
            signature = pieces[1];
        }
    }
    if (!port || !key || !signature) {
        return std::nullopt;
    }
    OrchestratorRecord record;
    const std::optional<std::uint16_t> number = parsePort(*port);
    if (!number) {
        return std::nullopt;
    }
    record.port = *number;
    try {
        record.key = Crypto::Secp256R1::PublicKey(*key);
        record.signature = Crypto::Secp256R1::Signature(*signature);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    return record;
}

std::optional<std::uint16_t> OrchestratorRecord::parsePort(std::string_view text) {
    // Five digits at most keep value at or below 99999, so the 32-bit sum cannot overflow. "00080"
    // gives 80, while "65536" passes the loop and fails the range check after it.
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool OrchestratorRecord::usableAddress(const TransportAddress& address) {
    if (address.port == 0) {
        return false;
    }
    if (address.kind == TransportAddress::kIPv4) {
        return usableAddress(std::get<IPv4Address>(address.address));
    }
    // std::get throws std::bad_variant_access if kind and the stored alternative disagree, so the
    // two must be set together.
    if (address.kind == TransportAddress::kIPv6) {
        return usableAddress(std::get<IPv6Address>(address.address));
    }
    return false;
}

bool OrchestratorRecord::usableAddress(const IPv4Address& address) {
    // 0.0.0.0/8 is "this network", 224.0.0.0/4 multicast and 240.0.0.0/4 reserved, with the
    // limited broadcast address at its end.
    return address[0] != 0 && address[0] < 224;
}

bool OrchestratorRecord::usableAddress(const IPv6Address& address) {
    // The unspecified address, and multicast (ff00::/8).
    return address != IPv6Address() && address[0] != 0xff;
}

// The signed message is network id, orchestrator id and orchestrator public key, joined without
// separators. The signer must use the same order, and the three copies must fill the uninitialized
// array exactly, because all of it is hashed.
bool verifyLighthouseOrchestrator(const Protocol::NodeId& networkId, const NodeMeta& orchestrator,
                                  const Crypto::Secp256R1::Signature& signature,
                                  const Crypto::Secp256R1::PublicKey& lighthouseKey) {
    std::array<std::uint8_t, Protocol::NodeId::kSize * 2 + Crypto::Secp256R1::PublicKey::kSize> message;
    std::uint8_t* out = message.data();
    std::memcpy(out, networkId.data(), networkId.size());
    out += networkId.size();
    std::memcpy(out, orchestrator.id.data(), orchestrator.id.size());
    out += orchestrator.id.size();
    std::memcpy(out, orchestrator.public_key.data(), orchestrator.public_key.size());
    const Crypto::SHA256::Hash digest = Crypto::SHA256::hash(message.data(), message.size());
    return Crypto::Secp256R1::verify(signature, lighthouseKey, digest.data(), digest.size());
}

}  // namespace QD
