#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "extensions.h"
#include "tindrel/identity/identity.h"

namespace QD::Testkit {

// An identity for tests: fixed ids, a fresh session key pair, and a registration key pair that
// plays the security key, mobile app or sign-on service and signs the extension. Its extension is
// built like the real identities build theirs; tests may replace the bytes with crafted ones.
// Safe to use from several threads once configured.
class FakeIdentity : public Identity {
public:
    // `extensionType` 0 gives no extension; 1 to 3 an extension stamped with the current time.
    FakeIdentity(const Protocol::NodeId& id, const Protocol::NodeId& networkId,
                 std::uint8_t extensionType = 2);

    // Configuration, before the identity is shared with other threads.
    void setExtension(std::uint8_t type, std::uint64_t timestamp);
    void setExtensionBytes(std::uint8_t type, std::vector<std::uint8_t> bytes);
    void setRegistrationToken(std::string token);
    // Another session key pair in place of the fresh one (a node that keeps its key across
    // restarts); an extension is made again for it.
    void setSigningKey(const Crypto::Secp256R1::KeyPair& key);
    // loadCredentials calls `done` at once unless deferred; then completeLoad calls it.
    void deferLoad() { defer_load_ = true; }
    void completeLoad();

    // The key the orchestrator would have registered for this node: it verifies the extension.
    const Crypto::Secp256R1::KeyPair& registrationKeyPair() const { return registration_; }
    ExtensionKeys extensionKeys() const { return {session_.public_key, registration_.private_key}; }

    int setRegisteredCalls() const { return set_registered_calls_.load(); }
    int loadCredentialsCalls() const { return load_calls_.load(); }
    std::vector<std::string> signedTokens() const;

    void loadCredentials(std::function<void()> done) override;
    // Answers at once with {"type": "app", "signature": hex} signed by the registration key.
    void signToken(std::string token, std::function<void(nlohmann::json)> result) override;
    const Protocol::NodeId& id() const override { return id_; }
    const Protocol::NodeId& networkId() const override { return network_id_; }
    const Crypto::Secp256R1::KeyPair& signingKey() const override { return session_; }
    std::uint8_t extension() const override { return extension_type_; }
    const std::uint8_t* extensionData() const override { return extension_.data(); }
    std::size_t extensionSize() const override { return extension_.size(); }
    bool isRegistered() const override { return registered_.load(); }
    void setRegistered() override;
    const std::string& registrationToken() const override { return token_; }
    const Crypto::Secp256R1::PublicKey& registrationPublicKey() const override {
        return registration_.public_key;
    }

private:
    Protocol::NodeId id_;
    Protocol::NodeId network_id_;
    Crypto::Secp256R1::KeyPair session_;
    Crypto::Secp256R1::KeyPair registration_;
    std::uint8_t extension_type_ = 0;
    std::vector<std::uint8_t> extension_;
    std::string token_;
    std::atomic<bool> registered_{true};
    std::atomic<int> set_registered_calls_{0};
    std::atomic<int> load_calls_{0};
    bool defer_load_ = false;
    std::function<void()> pending_done_;
    mutable std::mutex mutex_;
    std::vector<std::string> signed_tokens_;
};

}  // namespace QD::Testkit
