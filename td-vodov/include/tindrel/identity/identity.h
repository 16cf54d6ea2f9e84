#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "qd/crypto.h"
#include "qd/octetarray.h"

namespace QD {

// Who this node is: its ids, its session key pair and the signed identity extension that binds the
// session public key to the user's sign-on. Implemented by the security-key, mobile-app and
// single-sign-on identities. Once handed to the node, every operation may be called from any thread
// and the constant accessors return values that no longer change.
class Identity {
public:
    // Implementations overwrite their session private key with zeros.
    virtual ~Identity() = default;

    // Talks to the user until id, network id and extension are final, then calls `done` once, on the
    // node thread. An identity that cannot finish reports to the app and never calls `done`.
    virtual void loadCredentials(std::function<void()> done) = 0;

    // Proves the identity to the orchestrator: calls `result` with the JSON object to forward, at
    // once or later; never when signing fails.
    virtual void signToken(std::string token, std::function<void(nlohmann::json)> result) = 0;

    virtual const Protocol::NodeId& id() const = 0;
    virtual const Protocol::NodeId& networkId() const = 0;

    // The session key pair, made when the identity is built and kept for its life.
    virtual const Crypto::Secp256R1::KeyPair& signingKey() const = 0;

    // Extension type: 1 security key, 2 mobile app, 3 single sign-on, 0 none.
    virtual std::uint8_t extension() const = 0;
    // The extension's bytes, without type byte or length.
    virtual const std::uint8_t* extensionData() const = 0;
    virtual std::size_t extensionSize() const = 0;

    // False while a registration token waits to be used.
    virtual bool isRegistered() const = 0;
    // The node reports that the registration has taken effect.
    virtual void setRegistered() = 0;
    // Empty when there is none.
    virtual const std::string& registrationToken() const = 0;
    // The key to register for this node (all zero when the identity registers none).
    virtual const Crypto::Secp256R1::PublicKey& registrationPublicKey() const = 0;

protected:
    Identity() = default;
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
};

}  // namespace QD
