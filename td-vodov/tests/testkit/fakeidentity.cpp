/*
 * Plays a node's identity with two key pairs: the session key, which the extension is built for,
 * and the registration key, which signs tokens. The setters write plain fields without the mutex,
 * so they have to finish before other threads use the object. The mutex guards just the held-back
 * load callback and the list of signed tokens, and is released before a callback runs.
 */
#include "fakeidentity.h"

#include <utility>

namespace QD::Testkit {

FakeIdentity::FakeIdentity(const Protocol::NodeId& id, const Protocol::NodeId& networkId,
                           std::uint8_t extensionType)
    : id_(id),
      network_id_(networkId),
      session_(Crypto::Secp256R1::generateKeyPair()),
      registration_(Crypto::Secp256R1::generateKeyPair()) {
    if (extensionType != 0) {
        setExtension(extensionType, unixSeconds());
    }
}

void FakeIdentity::setExtension(std::uint8_t type, std::uint64_t timestamp) {
    extension_type_ = type;
    extension_ = type == 0 ? std::vector<std::uint8_t>{} : makeExtension(type, extensionKeys(), timestamp);
}

void FakeIdentity::setExtensionBytes(std::uint8_t type, std::vector<std::uint8_t> bytes) {
    extension_type_ = type;
    extension_ = std::move(bytes);
}

void FakeIdentity::setSigningKey(const Crypto::Secp256R1::KeyPair& key) {
    session_ = key;
    // The extension was built for the previous session key, so it is made again with the current
    // time; this also replaces bytes given through setExtensionBytes.
    if (extension_type_ != 0) {
        setExtension(extension_type_, unixSeconds());
    }
}

void FakeIdentity::setRegistrationToken(std::string token) {
    // An empty token means that the node is registered already; any other leaves it unregistered
    // until setRegistered is called.
    registered_ = token.empty();
    token_ = std::move(token);
}

void FakeIdentity::completeLoad() {
    std::function<void()> done;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock, so a second completeLoad finds nothing to call.
        done = std::exchange(pending_done_, nullptr);
    }
    if (done) {
        done();
    }
}

std::vector<std::string> FakeIdentity::signedTokens() const {
    std::lock_guard lock(mutex_);
    return signed_tokens_;
}

void FakeIdentity::loadCredentials(std::function<void()> done) {
    ++load_calls_;
    if (defer_load_) {
        std::lock_guard lock(mutex_);
        pending_done_ = std::move(done);
        return;
    }
    done();
}

void FakeIdentity::signToken(std::string token, std::function<void(nlohmann::json)> result) {
    const Crypto::SHA256::Hash digest = Crypto::SHA256::hash(token.data(), token.size());
    const Crypto::Secp256R1::Signature signature =
        Crypto::Secp256R1::sign(registration_.private_key, digest.data(), digest.size());
    {
        // Recorded before the answer goes out, so a result callback that calls signedTokens
        // already finds this token there.
        std::lock_guard lock(mutex_);
        signed_tokens_.push_back(token);
    }
    result(nlohmann::json{{"type", "app"}, {"signature", signature.toString()}});
}

void FakeIdentity::setRegistered() {
    ++set_registered_calls_;
    // The token string stays: readers may hold a reference to it. The flag is what counts.
    registered_ = true;
}

}  // namespace QD::Testkit
