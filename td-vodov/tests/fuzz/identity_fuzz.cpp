// What the identities read from outside: the proxy's reply head, the authentication server's
// messages (session id, sign-on and results), and the single-sign-on redirect data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "checkingfrontend.h"
#include "qd/eventloop.h"
#include "qd/log.h"
#include "tindrel/identity/appidentity.h"
#include "tindrel/engine/frontendipc.h"
#include "tindrel/identity/proxyconnect.h"
#include "tindrel/identity/ssoidentity.h"

namespace {

using nlohmann::json;

using QD::Fuzz::CheckingFrontend;

CheckingFrontend& frontend() {
    static CheckingFrontend instance;
    return instance;
}

// Warnings about refused input are the expected outcome here; writing them would only slow the
// run down.
const bool kQuietLog = [] {
    QD::Log::log_threshold.store(QD::Log::Error);
    return true;
}();

void proxyReply(std::uint8_t chunk, const std::uint8_t* data, std::size_t size) {
    QD::ProxyConnect reader;
    try {
        for (std::size_t at = 0; at < size; at += chunk) {
            const std::size_t n = std::min<std::size_t>(chunk, size - at);
            if (reader.receive(data + at, n)) {
                break;
            }
        }
    } catch (const std::runtime_error&) {
    }
}

// Making a key pair is what costs most here, so identities are kept from one input to the next.
// Each input prepares its request afresh, and an identity whose sign-on has finished is replaced,
// so that every input meets an identity in the same state.
enum class Request { Stored, NewWithToken, NewWithoutToken };

bool prepare(QD::AppIdentity& identity, Request request) {
    const QD::Protocol::NodeId networkId("0123456789abcdef");
    const QD::Protocol::NodeId nodeId("fedcba9876543210");
    try {
        if (request == Request::Stored) {
            identity.loadCredentials(networkId, nodeId);
        } else {
            identity.createNewCredentials("n", networkId, nodeId,
                                          request == Request::NewWithToken ? "token" : "");
        }
        return true;
    } catch (const std::logic_error&) {
        return false;
    }
}

QD::AppIdentity& appIdentity(Request request) {
    static std::unique_ptr<QD::AppIdentity> identities[3];
    std::unique_ptr<QD::AppIdentity>& slot = identities[static_cast<int>(request)];
    if (!slot || !prepare(*slot, request)) {
        QD::AppIdentity::Options options;
        options.auth_server_host = "auth.invalid";
        slot = std::make_unique<QD::AppIdentity>(QD::EventLoop::instance(), frontend(), options);
        if (!prepare(*slot, request)) {
            __builtin_trap();
        }
    }
    return *slot;
}

void authServer(std::uint8_t mode, const std::uint8_t* data, std::size_t size) {
    QD::AppIdentity& identity = appIdentity(static_cast<Request>(mode % 3));
    identity.recvSessionId(data, size);
    // The input as one message, and as messages cut at line feeds.
    identity.recvMessage(data, size);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == '\n') {
            identity.recvMessage(data + start, i - start);
            start = i + 1;
        }
    }
}

// The tenant and the sign-in result as the app hands them over, through the control channel's
// own dispatch: nothing but the JSON library's errors may leave a handler.
void signInRedirect(const std::uint8_t* data, std::size_t size) {
    const json args = json::parse(data, data + size, nullptr, false);
    if (args.is_discarded()) {
        return;
    }
    static QD::SSOIdentity identity(frontend(), "signin.invalid");
    frontend().clearCallbacks();
    identity.loadCredentials([] {});
    frontend().handleMessage(json{{"cmd", "sso_tenant"}, {"args", args}}.dump());
    frontend().handleMessage(json{{"cmd", "sso_authorized"}, {"args", args}}.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t selector = data[0];
    ++data;
    --size;
    switch (selector % 3) {
    case 0:
        proxyReply(static_cast<std::uint8_t>(selector / 3 + 1), data, size);
        break;
    case 1:
        authServer(static_cast<std::uint8_t>(selector / 3), data, size);
        break;
    default:
        signInRedirect(data, size);
        break;
    }
    return 0;
}
