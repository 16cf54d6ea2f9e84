/*
 * Helpers for authentication commands: they report errors to the app, read the network and node
 * ids, and check a registration token's form.
 */
#include "tindrel/identity/autherror.h"

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "tindrel/engine/controlcommands.h"
#include "tindrel/engine/frontendipc.h"

namespace QD {

void sendAuthError(FrontendIPC& ipc, bool recoverable, std::string_view message) {
    ipc.sendCommand(Command::kAuthError, nlohmann::json{{"recoverable", recoverable}, {"message", message}});
}

std::optional<CredentialIds> readCredentialIds(FrontendIPC& ipc, const SecretJson& args) {
    const std::string_view networkText = args.at("network_id").get_ref<const SecretString&>();
    const std::string_view nodeText = args.at("node_id").get_ref<const SecretString&>();
    // Only malformed id text is handled here; a missing or non-string member has already thrown to
    // the caller.
    try {
        return CredentialIds{Protocol::NodeId(networkText), Protocol::NodeId(nodeText)};
    } catch (const std::invalid_argument&) {
        sendAuthError(ipc, false, "Invalid network or node id");
        return std::nullopt;
    }
}

bool isValidRegistrationToken(std::string_view token) {
    // An empty token passes, and the maximum length itself is allowed.
    return token.size() <= Protocol::kMaxRegistrationTokenLength && token.find('\0') == std::string_view::npos;
}

}  // namespace QD
