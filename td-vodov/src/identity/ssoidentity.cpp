#include "tindrel/identity/ssoidentity.h"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "qd/log.h"
#include "qd/loglimiter.h"
#include "qd/settings.h"
#include "qd/textutils.h"
#include "tindrel/engine/controlcommands.h"
#include "tindrel/engine/frontendipc.h"
#include "tindrel/identity/autherror.h"
#include "tindrel/identity/usermessages.h"
#include "tindrel/engine/protocol.h"

namespace QD {

namespace {

using nlohmann::json;

}  // namespace

SSOIdentity::SSOIdentity() : SSOIdentity(FrontendIPC::instance(), std::string(Settings::kSSOSignInDomain)) {}

SSOIdentity::SSOIdentity(FrontendIPC& ipc, std::string signInDomain)
    : ipc_(ipc),
      sign_in_domain_(std::move(signInDomain)),
      signing_key_(Crypto::Secp256R1::generateKeyPair()) {}

// The members go in reverse order; the private key wipes itself as it goes.
SSOIdentity::~SSOIdentity() = default;

void SSOIdentity::loadCredentials(std::function<void()> done) {
    done_ = std::move(done);
    ipc_.sendCommand(Command::kAuthGetSSOTenant, nullptr);
    ipc_.addCallback(Command::kSSOTenant, [this](const SecretJson& args) {
        // A refused tenant keeps the handler, so that a corrected one is still taken.
        return !openTenant(args.at("tenant").get<std::string>());
    });
}

void SSOIdentity::signToken(std::string token, std::function<void(json)> result) {
    const Crypto::SHA256::Hash digest = Crypto::SHA256::hash(token.data(), token.size());
    const Crypto::Secp256R1::Signature signature =
        Crypto::Secp256R1::sign(signing_key_.private_key, digest.data(), digest.size());
    result(json{{"type", "app"}, {"signature", signature.toString()}});
}

bool SSOIdentity::openTenant(std::string_view tenant) {
    if (!isValidTenant(tenant)) {
        QD_LOG_LIMITED(tenant_warnings_, Log::Warning, "Refusing single sign-on tenant that is not a host name");
        sendAuthError(ipc_, false, UserMessages::kInvalidTenant);
        return false;
    }
    ipc_.sendCommand(Command::kOpenURL, json{{"url", signInURL(tenant)}});
    ipc_.sendCommand(Command::kAuthStatus, json{{"message", "Waiting for authorization.."}});
    ipc_.addCallback(Command::kSSOAuthorized, [this](const SecretJson& args) { return onAuthorized(args); });
    return true;
}

bool SSOIdentity::onAuthorized(const SecretJson& args) {
    // Any web page can have the browser open the app's redirect address, so a redirect that cannot
    // sign this node on is no failure of the sign-on: it is refused, and the handler, the session
    // key and the ids stay as they were for the redirect of the sign-in page that this node opened.
    // Each redirect is answered, so that the app knows which one the node took.
    Authorization authorization;
    try {
        authorization = parseAuthorization(args, signing_key_.public_key);
    } catch (const std::invalid_argument& error) {
        refuseAuthorization(error.what());
        return true;
    } catch (const nlohmann::json::exception&) {
        refuseAuthorization("a member is not a string");
        return true;
    }
    network_id_ = authorization.network_id;
    id_ = authorization.node_id;
    extension_ = std::move(authorization.extension);
    ipc_.sendCommand(Command::kAuthDone, json::object());
    if (auto done = std::exchange(done_, nullptr)) {
        done();
    }
    return false;
}

void SSOIdentity::refuseAuthorization(std::string_view reason) {
    QD_LOG_LIMITED(authorization_warnings_, Log::Warning, "Refusing single sign-on authorization: {}", reason);
    sendAuthError(ipc_, true, kStrayAuthorizationMessage);
}

std::string SSOIdentity::signInURL(std::string_view tenant) const {
    return fmt::format("https://{}.{}/api/client-signin?public_key={}", tenant, sign_in_domain_,
                       signing_key_.public_key.toString());
}

bool SSOIdentity::isValidTenant(std::string_view tenant) { return isDNSName(tenant); }

SSOIdentity::Authorization SSOIdentity::parseAuthorization(
    const SecretJson& args, const Crypto::Secp256R1::PublicKey& sessionKey) {
    if (!args.contains("network_id") || !args.contains("node_id") || !args.contains("extension")) {
        throw std::invalid_argument("a member is missing");
    }
    // Reading all three first: a wrong type leaves nothing half stored.
    const std::string_view networkId = args["network_id"].get_ref<const SecretString&>();
    const std::string_view nodeId = args["node_id"].get_ref<const SecretString&>();
    const std::string_view extension = args["extension"].get_ref<const SecretString&>();

    Authorization result;
    if (networkId.size() != 2 * Protocol::NodeId::kSize || nodeId.size() != 2 * Protocol::NodeId::kSize) {
        throw std::invalid_argument("an id is not 16 hex digits");
    }
    try {
        result.network_id = Protocol::NodeId(networkId);
        result.node_id = Protocol::NodeId(nodeId);
    } catch (const std::invalid_argument&) {
        // The parser's own text quotes the id, which is outside text.
        throw std::invalid_argument("an id is not 16 hex digits");
    }
    std::optional<std::vector<std::uint8_t>> extensionBytes = hexDecode(extension);
    if (!extensionBytes) {
        throw std::invalid_argument("Unable to parse hex string");
    }
    result.extension = std::move(*extensionBytes);
    if (result.extension.size() != sizeof(Protocol::SSOSignatureExtension)) {
        throw std::invalid_argument(
            fmt::format("the extension has {} bytes", result.extension.size()));
    }
    Protocol::SSOSignatureExtension record;
    std::memcpy(&record, result.extension.data(), sizeof(record));
    if (!(record.session_key == sessionKey)) {
        throw std::invalid_argument("the extension is for another session key");
    }
    return result;
}

}  // namespace QD
