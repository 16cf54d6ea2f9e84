#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qd/crypto.h"
#include "qd/loglimiter.h"
#include "qd/octetarray.h"
#include "qd/secretallocator.h"
#include "tindrel/identity/fidoaccess.h"
#include "tindrel/identity/fidodevicesource.h"
#include "tindrel/identity/identity.h"
#include "tindrel/engine/protocol.h"

namespace QD {

class FrontendIPC;

// The identity of a FIDO2 security key. Every network profile of the user is a resident ES256
// credential on the key, of the relying party "tindrel-<network id>" with the node id as user id.
// Through the control channel the identity asks the app for the key's PIN, lists the networks on
// the key, signs on to one of them, makes a credential from an invitation or deletes one, and fills
// the 173-byte extension of type 1 with an assertion of the key over its session key and time.
// Later it signs the orchestrator's tokens with the key.
//
// Dialogue, key operations and token signing run on the event-loop thread, which each key
// operation blocks until the key answers (after the user's touch); the prompt goes to the app
// before that wait. Once `done` has run, ids, extension, token and registration key no longer
// change, so the node may read them from any thread; `isRegistered`, `setRegistered` and
// `registrationToken` are safe from any thread.
//
// The PIN goes only to the key. The identity keeps the PIN of a successful listing for the
// operations that the network list offers and overwrites it when it is destroyed.
//
// The ids and the extension are set once: after the first completion, requests to sign on or to
// make credentials are refused without touching the key, since the node reads those values from
// other threads.
class FIDOIdentity : public Identity {
public:
    // One resident credential of the system that the last listing found.
    struct CredentialEntry {
        Protocol::NodeId network_id;
        Protocol::NodeId node_id;
        std::vector<std::uint8_t> credential_id;
    };

    // An assertion of the key: its signature (r then s) and its authenticator data.
    using Assertion = std::pair<Crypto::Secp256R1::Signature, FIDOAuthenticatorData>;

    // The identity of the program: the process-wide control channel and the keys of this machine.
    FIDOIdentity();
    FIDOIdentity(FrontendIPC& frontend, FIDODeviceSource& devices);
    ~FIDOIdentity() override;

    void loadCredentials(std::function<void()> done) override;
    void signToken(std::string token, std::function<void(nlohmann::json)> result) override;
    const Protocol::NodeId& id() const override { return node_id_; }
    const Protocol::NodeId& networkId() const override { return network_id_; }
    const Crypto::Secp256R1::KeyPair& signingKey() const override { return key_; }
    std::uint8_t extension() const override {
        return static_cast<std::uint8_t>(Protocol::SigningExtensionType::FIDO);
    }
    const std::uint8_t* extensionData() const override {
        return reinterpret_cast<const std::uint8_t*>(&extension_);
    }
    std::size_t extensionSize() const override { return sizeof(extension_); }
    bool isRegistered() const override;
    void setRegistered() override;
    const std::string& registrationToken() const override;
    const Crypto::Secp256R1::PublicKey& registrationPublicKey() const override {
        return registration_public_key_;
    }

    // Lists the key's networks with the PIN, tells the app and registers the handlers of the
    // network list. True when the PIN was wrong and is asked for again.
    bool listNetworks(const SecretString& pin, std::function<void()> done);
    // Takes over the ids, fills the extension and has the key sign it. True on success.
    bool loadCredentials(const Protocol::NodeId& networkId, const Protocol::NodeId& nodeId,
                         const SecretString& pin);
    // One assertion of the key over `hash` for this node's credential of this network. Nothing
    // when it failed; the user has been told why.
    std::optional<Assertion> sign(const Crypto::SHA256::Hash& hash, const SecretString& pin);
    // Makes a resident credential for the network and node and signs on with it. True on success.
    bool createNewCredentials(const std::string& networkName, const Protocol::NodeId& networkId,
                              const Protocol::NodeId& nodeId, const std::string& registrationToken,
                              const SecretString& pin);
    // Deletes the credential of the network and node if the last listing found it.
    void removeCredentials(const Protocol::NodeId& networkId, const Protocol::NodeId& nodeId,
                           const SecretString& pin);

    // The credentials that listings found, in the order found; never shortened.
    const std::vector<CredentialEntry>& credentials() const { return credentials_; }

private:
    // Runs `done` the first time only.
    void complete(const std::function<void()>& done);
    bool makeCredentialAndSignOn(const std::string& networkName, const SecretString& pin);
    bool fillAndSignExtension(const SecretString& pin);
    void forgetPin() noexcept;
    void registerNetworkListHandlers(std::function<void()> done);

    FrontendIPC& frontend_;
    FIDODeviceSource& devices_;

    Crypto::Secp256R1::KeyPair key_;
    Protocol::NodeId node_id_;
    Protocol::NodeId network_id_;
    Protocol::FIDOSignatureExtension extension_{};
    std::string registration_token_;
    Crypto::Secp256R1::PublicKey registration_public_key_;
    std::vector<CredentialEntry> credentials_;

    // Set by the first setRegistered, from whichever thread; the token itself then stays as it is
    // and reads as empty.
    std::atomic<bool> registered_{false};
    bool completed_ = false;
    SecretString pin_;
    // What the key lists, it may list at length.
    LogLimiter key_lines_{"FIDOIdentity"};
    LogLimiter key_warnings_{"FIDOIdentity"};
};

}  // namespace QD
