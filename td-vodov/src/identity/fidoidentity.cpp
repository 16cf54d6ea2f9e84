/*
 * Signs a node on with a FIDO2 key through libfido2 and lets the frontend list, create and remove
 * the credentials on it. Control moves through frontend callbacks: the PIN reply leads to the
 * listing, which installs the handlers for the later commands. A handler that returns true stays
 * registered, one that returns false is dropped. Both sign-on paths store the network and node ids
 * first, because signing reads them, then have the key sign a hash over the session public key and
 * a timestamp. The PIN and credential ids kept by the listing serve the later handlers.
 */
#include "tindrel/identity/fidoidentity.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "qd/log.h"
#include "qd/loglimiter.h"
#include "tindrel/engine/controlcommands.h"
#include "tindrel/engine/frontendipc.h"
#include "tindrel/identity/autherror.h"

namespace QD {

namespace {

using nlohmann::json;

constexpr const char* kSignOnPrompt = "Please interact with your authentication key to sign on to the network";
constexpr const char* kCreatePrompt =
    "Please interact with your authentication key to create new credentials";
constexpr const char* kInvalidPin = "Invalid PIN code entered";
constexpr const char* kPinBlocked = "Your PIN code has been blocked by your authentication key";
constexpr const char* kNoAssertion = "Failed to get assertion from authentication key";

}  // namespace

FIDOIdentity::FIDOIdentity() : FIDOIdentity(FrontendIPC::instance(), FIDODeviceSource::system()) {}

// Each identity generates its own session key pair here and keeps it for its whole life, so
// repeated sign-on attempts present the same public key.
FIDOIdentity::FIDOIdentity(FrontendIPC& frontend, FIDODeviceSource& devices)
    : frontend_(frontend), devices_(devices), key_(Crypto::Secp256R1::generateKeyPair()) {}

// The session private key wipes itself.
FIDOIdentity::~FIDOIdentity() { forgetPin(); }

// Overwrites the whole capacity and not just the current length, since a longer PIN held earlier
// may have left characters behind the end. The wipe has to come before clear(), which only resets
// the length.
void FIDOIdentity::forgetPin() noexcept {
    detail::secureZero(pin_.data(), pin_.capacity());
    pin_.clear();
}

// True once registration was confirmed, and also when no token is held, because then nothing waits
// for confirmation. With the token "abc" it stays false until setRegistered runs; with an empty
// token it is true at once.
bool FIDOIdentity::isRegistered() const {
    return registered_.load() || registration_token_.empty();
}

void FIDOIdentity::setRegistered() {
    // Peers of two threads may get here at once; the first one reports.
    if (registered_.exchange(true)) {
        return;
    }
    frontend_.sendCommand(Command::kAuthDone, json::object());
}

// Yields the token only while registration is still open. The result is a reference, so the empty
// answer has to be a static string that outlives the call.
const std::string& FIDOIdentity::registrationToken() const {
    static const std::string kNone;
    return registered_.load() ? kNone : registration_token_;
}

// Runs the sign-on continuation at most once for this object, whichever handler gets here first; a
// later call only logs a warning.
void FIDOIdentity::complete(const std::function<void()>& done) {
    if (completed_) {
        QD_LOG(Log::Warning, "FIDOIdentity: Sign-on already complete");
        return;
    }
    // Set ahead of the call, so that a nested complete() from inside done, or one after done has
    // thrown, does not start the continuation again.
    completed_ = true;
    done();
}

// Starts the sign-on by asking for the PIN. The result of listNetworks becomes the handler's own,
// so a wrong PIN keeps the handler for the next reply, and done is copied on each attempt so that
// it is still there for a retry.
void FIDOIdentity::loadCredentials(std::function<void()> done) {
    frontend_.sendCommand(Command::kFidoGetPin, json::object());
    frontend_.addCallback(Command::kFidoPin, [this, done = std::move(done)](const SecretJson& args) {
        return listNetworks(args.at("pin").get_ref<const SecretString&>(), done);
    });
}

// Reads the networks stored on the key, sends them to the frontend and installs the handlers that
// act on them. Returns true only after a wrong PIN, when another one has been requested; every
// other outcome ends the PIN handler.
bool FIDOIdentity::listNetworks(const SecretString& pin, std::function<void()> done) {
    FIDOCredmanRp relyingParties = newFIDOCredmanRp();
    FIDODevice device = openFidoDevice(devices_);
    // A failed allocation is turned into an error code, so that it takes the default branch below
    // and is reported like a device error.
    const int result = relyingParties.value() == nullptr
                           ? FIDO_ERR_INTERNAL
                           : fido_credman_get_dev_rp(device.value(), relyingParties.value(), pin.c_str());
    switch (result) {
    case FIDO_OK:
    // A key without credentials is no failure: the empty list is still sent and the handlers
    // installed, so that a first credential can be created on it.
    case FIDO_ERR_NO_CREDENTIALS:
        break;
    case FIDO_ERR_PIN_INVALID:
        frontend_.sendCommand(Command::kFidoGetPin, json::object());
        sendAuthError(frontend_, false, kInvalidPin);
        return true;
    case FIDO_ERR_PIN_BLOCKED:
        sendAuthError(frontend_, false, kPinBlocked);
        return false;
    case FIDO_ERR_PIN_NOT_SET:
        sendAuthError(frontend_, false, "Please configure a PIN code for your authentication key");
        return false;
    default:
        sendAuthError(frontend_, false, fmt::format("Unable to list credentials: {}", result));
        return false;
    }

    // The count is read only after FIDO_OK; for a key without credentials it is zero and the loop
    // is skipped.
    const std::size_t count = result == FIDO_OK ? fido_credman_rp_count(relyingParties.value()) : 0;
    QD_LOG(Log::Info, "Got {} credentials", count);
    // Starts as JSON null and becomes an array with the first push_back, so the frontend receives
    // null, not an empty array, when nothing was listed.
    json networks = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const char* rpId = fido_credman_rp_id(relyingParties.value(), i);
        const auto networkText = rpId == nullptr ? std::nullopt : fidoNetworkIdText(rpId);
        if (!networkText) {
            continue;
        }
        QD_LOG_LIMITED(key_lines_, Log::Info, "Got network: {}", Log::excerpt(rpId));
        // A relying party of ours whose id names no network can be neither signed on to nor
        // removed; it is left out rather than listed.
        Protocol::NodeId networkId;
        try {
            networkId = Protocol::NodeId(*networkText);
        } catch (const std::invalid_argument&) {
            QD_LOG_LIMITED(key_warnings_, Log::Warning, "Skipping network with invalid id: {}", Log::excerpt(rpId));
            continue;
        }

        // A network whose credentials cannot be read is logged and skipped, so that one bad entry
        // does not hide the others.
        FIDOCredmanRk residentKeys = newFIDOCredmanRk();
        if (residentKeys.value() == nullptr ||
            fido_credman_get_dev_rk(device.value(), rpId, residentKeys.value(), pin.c_str()) != FIDO_OK) {
            QD_LOG_LIMITED(key_warnings_, Log::Warning, "Failed to get credentials for network: {}",
                           Log::excerpt(rpId));
            continue;
        }
        for (std::size_t j = 0; j < fido_credman_rk_count(residentKeys.value()); ++j) {
            const fido_cred_t* credential = fido_credman_rk(residentKeys.value(), j);
            // The length is checked before the id is built, because the NodeId constructor below
            // gets only a pointer and cannot tell how many bytes lie behind it.
            if (credential == nullptr || fido_cred_user_id_len(credential) != Protocol::NodeId::size() ||
                fido_cred_user_id_ptr(credential) == nullptr) {
                continue;
            }
            const Protocol::NodeId nodeId(fido_cred_user_id_ptr(credential));
            const char* displayName = fido_cred_display_name(credential);
            networks.push_back(json{
                {"network_id", *networkText},
                {"node_id", nodeId.toString()},
                {"name", displayName != nullptr ? std::string(displayName)
                                                : fmt::format("Unknown ({})", *networkText)},
            });
            // The credential id is what removal needs later. An entry without one is still listed,
            // but is not remembered here, so removeCredentials will not find it.
            const unsigned char* credentialId = fido_cred_id_ptr(credential);
            const std::size_t credentialIdLength = fido_cred_id_len(credential);
            if (credentialId != nullptr && credentialIdLength != 0) {
                credentials_.push_back(CredentialEntry{
                    networkId, nodeId,
                    std::vector<std::uint8_t>(credentialId, credentialId + credentialIdLength)});
            }
        }
    }

    frontend_.sendCommand(Command::kAuthNetworkList, json{{"networks", std::move(networks)}});
    // Kept for the handlers installed next: signing on, creating and removing all reach the key
    // again without asking for the PIN a second time.
    pin_ = pin;
    registerNetworkListHandlers(std::move(done));
    return false;
}

// Signing on and creating each hold a copy of done, and both go through complete(), so only one of
// them can finish the sign-on.
void FIDOIdentity::registerNetworkListHandlers(std::function<void()> done) {
    frontend_.addCallback(Command::kAuthSignSession, [this, done](const SecretJson& args) {
        const auto ids = readCredentialIds(frontend_, args);
        if (!ids) {
            return true;
        }
        // Checked before loadCredentials, which would overwrite the ids and the signed extension
        // of the sign-on already in place.
        if (completed_) {
            QD_LOG(Log::Warning, "FIDOIdentity: Ignoring sign-on after sign-on");
            return false;
        }
        if (loadCredentials(ids->network_id, ids->node_id, pin_)) {
            frontend_.sendCommand(Command::kAuthDone, json::object());
            complete(done);
        }
        return false;
    });

    frontend_.addCallback(Command::kAuthNewCredentials, [this, done](const SecretJson& args) {
        const std::string networkName = args.at("network_name").get<std::string>();
        const auto ids = readCredentialIds(frontend_, args);
        if (!ids) {
            return true;
        }
        const Protocol::NodeId& networkId = ids->network_id;
        const Protocol::NodeId& nodeId = ids->node_id;
        const std::string token = args.at("registration_token").get<std::string>();
        // The registration message carries at most this many bytes, up to the first zero byte: a
        // longer token would be cut there and the registration fail without a word.
        if (!isValidRegistrationToken(token)) {
            sendAuthError(frontend_, false, "Invalid registration token");
            return true;
        }
        // Has to precede createNewCredentials, which replaces the ids and the token and makes a
        // new credential on the key.
        if (completed_) {
            QD_LOG(Log::Warning, "FIDOIdentity: Ignoring new credentials after sign-on");
            return false;
        }
        if (!createNewCredentials(networkName, networkId, nodeId, token, pin_)) {
            return false;
        }
        // An empty token makes isRegistered true, and the frontend hears at once that sign-on is
        // done. With a token it is told that registration is running, and setRegistered sends the
        // final message later.
        if (isRegistered()) {
            // Without a token there is no registration to wait for.
            frontend_.sendCommand(Command::kAuthDone, json::object());
        } else {
            frontend_.sendCommand(Command::kAuthRegisteringCredentials,
                                  json{{"network_id", network_id_.toString()}});
        }
        complete(done);
        return false;
    });

    frontend_.addCallback(Command::kAuthRenameCredentials, [this](const SecretJson&) {
        sendAuthError(frontend_, false, "Operation not supported on FIDO keys");
        return true;
    });

    frontend_.addCallback(Command::kAuthRemoveCredentials, [this](const SecretJson& args) {
        // This handler stays for the node's life.
        const auto ids = readCredentialIds(frontend_, args);
        if (!ids) {
            return true;
        }
        removeCredentials(ids->network_id, ids->node_id, pin_);
        return true;
    });
}

// The ids are stored before signing because sign derives the relying party from network_id_ and
// picks the assertion by node_id_.
bool FIDOIdentity::loadCredentials(const Protocol::NodeId& networkId, const Protocol::NodeId& nodeId,
                                   const SecretString& pin) {
    network_id_ = networkId;
    node_id_ = nodeId;
    return fillAndSignExtension(pin);
}

// Fills the extension in two stages. The session key and time go in first, since the hash covers
// the leading kSignedSize bytes; the key's answer is added afterwards. On failure sign has already
// told the frontend, so the caller only needs the false.
bool FIDOIdentity::fillAndSignExtension(const SecretString& pin) {
    extension_.session_key = key_.public_key;
    extension_.timestamp = fidoUnixSeconds();
    const Crypto::SHA256::Hash hash =
        Crypto::SHA256::hash(&extension_, Protocol::FIDOSignatureExtension::kSignedSize);
    const std::optional<Assertion> assertion = sign(hash, pin);
    if (!assertion) {
        return false;
    }
    std::memcpy(extension_.authenticator_data, assertion->second.data(), assertion->second.size());
    extension_.signature = assertion->first;
    return true;
}

// Has the key sign the hash for the network in network_id_ and returns the signature with its
// authenticator data. Each failure handled here is reported to the frontend before nullopt is
// returned, so callers need not send an error of their own.
std::optional<FIDOIdentity::Assertion> FIDOIdentity::sign(const Crypto::SHA256::Hash& hash,
                                                          const SecretString& pin) {
    FIDOAssert assertion = newFIDOAssert();
    if (assertion.value() == nullptr ||
        fido_assert_set_clientdata_hash(assertion.value(), hash.data(), hash.size()) != FIDO_OK) {
        sendAuthError(frontend_, false, "FIDOIdentity: Failed to set clientdata_hash");
        return std::nullopt;
    }
    const std::string relyingParty = fidoRelyingPartyId(network_id_);
    if (fido_assert_set_rp(assertion.value(), relyingParty.c_str()) != FIDO_OK) {
        sendAuthError(frontend_, false, "FIDOIdentity: Failed to set RP");
        return std::nullopt;
    }

    FIDODevice device = openFidoDevice(devices_);
    // Sent before the assertion call, which blocks while the key waits for the user's touch;
    // afterwards the prompt would come too late.
    frontend_.sendCommand(Command::kAuthStatus, json{{"message", kSignOnPrompt}});
    const int result = fido_dev_get_assert(device.value(), assertion.value(), pin.c_str());
    switch (result) {
    case FIDO_OK:
        break;
    case FIDO_ERR_NO_CREDENTIALS:
        sendAuthError(frontend_, false, "No valid credentials found");
        return std::nullopt;
    case FIDO_ERR_PIN_INVALID:
        sendAuthError(frontend_, false, kInvalidPin);
        return std::nullopt;
    case FIDO_ERR_PIN_BLOCKED:
        sendAuthError(frontend_, false, kPinBlocked);
        return std::nullopt;
    default:
        sendAuthError(frontend_, false, fmt::format("Unknown FIDO error: {}", result));
        return std::nullopt;
    }

    // No allow list was given: the key answers for every credential of the relying party, and the
    // one of this node is the one whose user id is the node id.
    const std::size_t count = fido_assert_count(assertion.value());
    // An optional rather than a plain number, because 0 is a valid index. If the second of three
    // assertions matches, index becomes 1 and the loop stops without looking at the third.
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < count && !index; ++i) {
        const unsigned char* userId = fido_assert_user_id_ptr(assertion.value(), i);
        // The length is compared first, so that memcmp does not read beyond a user id shorter than
        // a node id.
        if (userId != nullptr && fido_assert_user_id_len(assertion.value(), i) == node_id_.size() &&
            std::memcmp(userId, node_id_.data(), node_id_.size()) == 0) {
            index = i;
        }
    }
    if (!index) {
        sendAuthError(frontend_, false, kNoAssertion);
        return std::nullopt;
    }

    const std::optional<Crypto::Secp256R1::Signature> signature = decodeFIDOSignature(
        fido_assert_sig_ptr(assertion.value(), *index), fido_assert_sig_len(assertion.value(), *index));
    if (!signature) {
        sendAuthError(frontend_, false, "Invalid signature received from authentication key");
        return std::nullopt;
    }
    const FIDOAuthenticatorData authenticatorData =
        decodeFIDOAuthenticatorData(fido_assert_authdata_ptr(assertion.value(), *index),
                                    fido_assert_authdata_len(assertion.value(), *index));
    return Assertion{*signature, authenticatorData};
}

// Asks for the PIN afresh instead of using pin_, then signs the SHA-256 hash of the token with the
// ids stored last. The result callback runs only if signing succeeded, while the frontend gets
// kAuthDone either way.
void FIDOIdentity::signToken(std::string token, std::function<void(json)> result) {
    frontend_.sendCommand(Command::kFidoGetPin, json::object());
    frontend_.addCallback(Command::kFidoPin, [this, token = std::move(token),
                                       result = std::move(result)](const SecretJson& args) {
        const SecretString& pin = args.at("pin").get_ref<const SecretString&>();
        const Crypto::SHA256::Hash hash = Crypto::SHA256::hash(token.data(), token.size());
        const std::optional<Assertion> assertion = sign(hash, pin);
        frontend_.sendCommand(Command::kAuthDone, json::object());
        if (assertion) {
            result(json{{"type", "fido"},
                        {"authenticator_data", toHexString(assertion->second)},
                        {"signature", assertion->first.toString()}});
        }
        return false;
    });
}

// Stores the ids and token first, because the steps below read the ids from the members. When the
// attempt returns false or throws, the token and public key are reset, which makes isRegistered
// true again unless a new token is set.
bool FIDOIdentity::createNewCredentials(const std::string& networkName, const Protocol::NodeId& networkId,
                                        const Protocol::NodeId& nodeId,
                                        const std::string& registrationToken, const SecretString& pin) {
    network_id_ = networkId;
    node_id_ = nodeId;
    registration_token_ = registrationToken;
    bool made = false;
    try {
        made = makeCredentialAndSignOn(networkName, pin);
    } catch (...) {
        made = false;
        registration_token_.clear();
        registration_public_key_ = Crypto::Secp256R1::PublicKey();
        throw;
    }
    if (!made) {
        // Nothing was registered: a later sign-on must not offer a key that was never made.
        registration_token_.clear();
        registration_public_key_ = Crypto::Secp256R1::PublicKey();
    }
    return made;
}

// Describes the new credential completely before the device is opened, so a rejected setting ends
// the attempt without bothering the user. True means that the credential was made and the
// extension signed with it.
bool FIDOIdentity::makeCredentialAndSignOn(const std::string& networkName, const SecretString& pin) {
    FIDOCred credential = newFIDOCred();
    if (credential.value() == nullptr) {
        sendAuthError(frontend_, false, "Failed to create credential");
        return false;
    }
    // ES256 is ECDSA on the P-256 curve with SHA-256, which fits the Secp256R1 types that later
    // hold the public key and the signature.
    if (fido_cred_set_type(credential.value(), COSE_ES256) != FIDO_OK) {
        sendAuthError(frontend_, false, "Failed to set credential type");
        return false;
    }
    const Crypto::SHA256::Hash clientDataHash = fidoClientDataHash(key_.public_key, fidoUnixSeconds());
    if (fido_cred_set_clientdata_hash(credential.value(), clientDataHash.data(), clientDataHash.size()) !=
        FIDO_OK) {
        sendAuthError(frontend_, false, "Failed to set cdh");
        return false;
    }
    const std::string relyingParty = fidoRelyingPartyId(network_id_);
    if (fido_cred_set_rp(credential.value(), relyingParty.c_str(), kFIDORelyingPartyName) != FIDO_OK) {
        sendAuthError(frontend_, false, "Failed to set rp");
        return false;
    }
    const std::string userName = node_id_.toString();
    // The raw node id becomes the user id, which listNetworks and sign compare against later. The
    // network name goes in as the display name, which listNetworks reads back as the name to show.
    if (fido_cred_set_user(credential.value(), node_id_.data(), node_id_.size(), userName.c_str(),
                           networkName.c_str(), nullptr) != FIDO_OK) {
        sendAuthError(frontend_, false, "Failed to set user");
        return false;
    }
    // A resident credential is stored on the key itself. Without this the listing would not find
    // it, and sign, which passes no allow list, could not get an assertion for it.
    if (fido_cred_set_rk(credential.value(), FIDO_OPT_TRUE) != FIDO_OK) {
        sendAuthError(frontend_, false, "Failed to set rk");
        return false;
    }

    {
        // The enclosing block ends the life of this device object before fillAndSignExtension
        // opens the key again.
        FIDODevice device = openFidoDevice(devices_);
        frontend_.sendCommand(Command::kAuthStatus, json{{"message", kCreatePrompt}});
        const int result = fido_dev_make_cred(device.value(), credential.value(), pin.c_str());
        if (result != FIDO_OK) {
            sendAuthError(frontend_, false, fmt::format("Failed to make cred {}", result));
            return false;
        }
        const std::size_t keyLength = fido_cred_pubkey_len(credential.value());
        // The public key is built from a bare pointer, so its length and presence are checked
        // first; any other size is reported and ends the attempt.
        if (keyLength != Crypto::Secp256R1::PublicKey::size() ||
            fido_cred_pubkey_ptr(credential.value()) == nullptr) {
            sendAuthError(frontend_, false, fmt::format("Invalid public key size {}", keyLength));
            return false;
        }
        registration_public_key_ = Crypto::Secp256R1::PublicKey(fido_cred_pubkey_ptr(credential.value()));
    }

    // The sign-on opens the key again and asks for a second touch.
    return fillAndSignExtension(pin);
}

// Works from the credential ids that listNetworks collected, since the key deletes by credential
// id and not by network or node. A pair that is not among them returns without touching the key or
// sending a message.
void FIDOIdentity::removeCredentials(const Protocol::NodeId& networkId, const Protocol::NodeId& nodeId,
                                     const SecretString& pin) {
    const auto entry = std::find_if(credentials_.begin(), credentials_.end(), [&](const CredentialEntry& e) {
        return e.network_id == networkId && e.node_id == nodeId;
    });
    if (entry == credentials_.end()) {
        return;
    }
    FIDODevice device = openFidoDevice(devices_);
    const int result = fido_credman_del_dev_rk(device.value(), entry->credential_id.data(),
                                               entry->credential_id.size(), pin.c_str());
    if (result != FIDO_OK) {
        sendAuthError(frontend_, false, "Failed to remove credential");
        return;
    }
    // Sent only after the key has confirmed the deletion, with both ids so that the frontend can
    // tell which entry went.
    frontend_.sendCommand(Command::kCredentialsRemoved,
                          json{{"network_id", networkId.toString()}, {"node_id", nodeId.toString()}});
}

}  // namespace QD
