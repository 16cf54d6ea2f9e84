#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qd/crypto.h"
#include "qd/loglimiter.h"
#include "qd/octetarray.h"
#include "tindrel/engine/secretjson.h"
#include "tindrel/identity/identity.h"

namespace QD {

class FrontendIPC;

// The identity of single sign-on in the browser. The node never talks to the sign-on service: it
// asks the app for the tenant, has the app open the tenant's sign-in page with the session public
// key in the address, and receives the result of the sign-in ("sso_authorized"): the network id,
// the node id and a ready-made extension of type 3 that vouches for the session key. It is always
// registered. Everything runs on the node thread, the event-loop thread of the control channel.
class SSOIdentity : public Identity {
public:
    // The part of a sign-in result that the node uses.
    struct Authorization {
        Protocol::NodeId network_id;
        Protocol::NodeId node_id;
        std::vector<std::uint8_t> extension;
    };

    // What the app is told ("auth_error", recoverable) of a redirect that cannot sign this node on:
    // one made for another session key (another sign-on, or a web page that had the browser open
    // the app's address), or one that cannot be read. The sign-on goes on waiting.
    static constexpr std::string_view kStrayAuthorizationMessage =
        "Ignored a sign-in that does not belong to this sign-on. Please finish signing in in your browser.";

    // On the process's control channel, with the built-in sign-in domain.
    SSOIdentity();
    SSOIdentity(FrontendIPC& ipc, std::string signInDomain);
    ~SSOIdentity() override;

    // Asks the app for the tenant ("auth_get_sso_tenant") and waits for "sso_tenant".
    void loadCredentials(std::function<void()> done) override;
    // Signs SHA-256 of the token with the session key and answers before returning with
    // {"type": "app", "signature": 128 hex digits}.
    void signToken(std::string token, std::function<void(nlohmann::json)> result) override;

    const Protocol::NodeId& id() const override { return id_; }
    const Protocol::NodeId& networkId() const override { return network_id_; }
    const Crypto::Secp256R1::KeyPair& signingKey() const override { return signing_key_; }
    std::uint8_t extension() const override { return 3; }
    const std::uint8_t* extensionData() const override { return extension_.data(); }
    std::size_t extensionSize() const override { return extension_.size(); }
    bool isRegistered() const override { return true; }
    void setRegistered() override {}
    const std::string& registrationToken() const override { return registration_token_; }
    const Crypto::Secp256R1::PublicKey& registrationPublicKey() const override {
        return registration_public_key_;
    }

    // Has the app open the tenant's sign-in page ("open_url"), tells the user to wait and waits
    // for "sso_authorized". A tenant that is not a host name is refused with "auth_error" and
    // false, and nothing is opened.
    bool openTenant(std::string_view tenant);

    // "https://<tenant>.<sign-in domain>/api/client-signin?public_key=<session public key>".
    std::string signInURL(std::string_view tenant) const;
    // Whether the tenant is one or more dot-separated labels of letters, digits and hyphens (at
    // most 63 characters each, none empty, no hyphen at either end), so that it can only name a
    // host below the sign-in domain.
    static bool isValidTenant(std::string_view tenant);

    // Reads a sign-in result: "network_id" and "node_id" (16 hex digits each) and "extension" (hex
    // of the type 3 extension), all strings; other members are ignored. A missing member, an id
    // or extension that cannot be read, an extension of the wrong size, or one that does not vouch
    // for `sessionKey` throws std::invalid_argument with the reason ("Unable to parse hex string"
    // for an extension that is not hex). A member of the wrong JSON type throws the JSON
    // library's error.
    static Authorization parseAuthorization(const SecretJson& args,
                                            const Crypto::Secp256R1::PublicKey& sessionKey);

private:
    // "sso_authorized": takes a redirect that vouches for this node's session key, sends
    // "auth_done", calls the completion and removes itself. Any other redirect is refused
    // (refuseAuthorization) and the handler stays, with nothing stored.
    bool onAuthorized(const SecretJson& args);
    void refuseAuthorization(std::string_view reason);

    FrontendIPC& ipc_;
    std::string sign_in_domain_;
    Crypto::Secp256R1::KeyPair signing_key_;
    Protocol::NodeId id_;
    Protocol::NodeId network_id_;
    std::vector<std::uint8_t> extension_;
    std::string registration_token_;
    Crypto::Secp256R1::PublicKey registration_public_key_;
    std::function<void()> done_;
    // The app may send refused tenants and authorizations as fast as it likes.
    LogLimiter tenant_warnings_{"SSOIdentity"};
    LogLimiter authorization_warnings_{"SSOIdentity"};
};

}  // namespace QD
