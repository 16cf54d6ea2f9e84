#pragma once

#include <optional>
#include <string_view>

#include "tindrel/engine/secretjson.h"

#include "tindrel/engine/protocol.h"

namespace QD {

class FrontendIPC;

// Tells the app that signing on failed: "auth_error" {"recoverable", "message"}. Any thread.
void sendAuthError(FrontendIPC& ipc, bool recoverable, std::string_view message);

struct CredentialIds {
    Protocol::NodeId network_id;
    Protocol::NodeId node_id;
};

// The "network_id" and "node_id" of a request from the app. When either is not a valid id the app
// is told "Invalid network or node id" and there are none; a member that is missing or not a
// string throws as the JSON library does.
std::optional<CredentialIds> readCredentialIds(FrontendIPC& ipc, const SecretJson& args);

// Whether a registration token fits the registration message: at most its 63 bytes, and no zero
// byte (the message ends the token at the first one).
bool isValidRegistrationToken(std::string_view token);

}  // namespace QD
