/*
 * Gets signatures from a mobile app by way of an authentication server, either to sign this node
 * on or to sign a token. A session opens a WebSocket, directly or through a proxy's CONNECT
 * tunnel, and passes the first message on as the session id. The continuation given at the start
 * then installs the handler for the rest. In a sign-on, control-channel commands name the network
 * and node, a request goes out with the data to sign, and the result is checked against that same
 * data before the session ends. Failures are reported as auth errors on the control channel.
 */
#include "tindrel/identity/appidentity.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "qd/eventloop.h"
#include "qd/log.h"
#include "qd/socket.h"
#include "qd/sslcontext.h"
#include "qd/streamsocket.h"
#include "qd/textutils.h"
#include "qd/websocket.h"
#include "tindrel/engine/controlcommands.h"
#include "tindrel/engine/frontendipc.h"
#include "tindrel/identity/autherror.h"
#include "tindrel/identity/proxyconnect.h"
#include "tindrel/engine/signingextension.h"

namespace QD {

namespace {

using nlohmann::json;

constexpr std::string_view kStarting = "Starting authentication session...";
constexpr std::string_view kBiometric = "Please authenticate with your biometric in the Tindrel app";

// Malformed JSON throws the library's parse error and a non-object throws here. Both derive from
// std::exception, which recvMessage and onTokenMessage catch and report.
json parseMessage(const std::uint8_t* data, std::size_t length) {
    json message = json::parse(data, data + length);
    if (!message.is_object()) {
        throw std::runtime_error("message is not a JSON object");
    }
    return message;
}

// Builds the same envelope that recvMessage expects from the other side: an object with "cmd" and
// "args".
std::string command(std::string_view cmd, json args) {
    return json{{"cmd", cmd}, {"args", std::move(args)}}.dump();
}

// A hex member of exactly the array's size.
template <typename T>
T hexMember(const json& args, const char* name) {
    // A missing member or one that is not a string throws the JSON library's error. Two digits
    // stand for one byte, so a type with a kSize of 32 needs exactly 64 characters. Only the
    // length is checked here; the digits are left to T's constructor.
    const auto& text = args.at(name).template get_ref<const std::string&>();
    if (text.size() != 2 * T::kSize) {
        throw std::runtime_error(fmt::format("\"{}\" is not {} hex digits", name, 2 * T::kSize));
    }
    return T(text);
}

// An id argument of a control-channel command; empty when the text is no id. A member that is
// missing or not a string throws the JSON library's error.
}  // namespace

AppIdentity::AppIdentity() : AppIdentity(EventLoop::instance(), FrontendIPC::instance(), Options{}) {}

// The key pair is made once at construction; prepareRequest puts its public half into each request
// as the session key.
AppIdentity::AppIdentity(EventLoop& loop, FrontendIPC& ipc, Options options)
    : loop_(loop),
      ipc_(ipc),
      options_(std::move(options)),
      signing_key_(Crypto::Secp256R1::generateKeyPair()) {}

AppIdentity::~AppIdentity() {
    {
        // setRegistered assigns registered_job_ under this mutex, so the job is dropped under it
        // too. The posted work captures this and must not outlive the object.
        std::lock_guard lock(registered_mutex_);
        registered_job_.reset();
    }
    // The timer and both sockets hold callbacks that capture this, so they go before the state
    // those callbacks use is cleared.
    proxy_timer_.reset();
    proxy_socket_.reset();
    websocket_.reset();
    done_ = nullptr;
    detail::secureZero(registration_token_.data(), registration_token_.size());
    // The private key wipes itself with the key pair.
}

// ---- Sessions on the authentication server ----

void AppIdentity::loadCredentials(std::function<void()> done) {
    // Stored before connecting, because recvMessage takes it from here when the sign-on finishes.
    // A failed connection does not call it; the app gets an auth error instead.
    done_ = std::move(done);
    ipc_.sendCommand(Command::kAuthStatus, json{{"message", kStarting}});
    connectToAuthServer([this] { initAuthSession(); });
}

// The request sent later names network_id_ and id_, so both must be set before the server's first
// network list arrives. The result callback runs when a requested signature comes in, not on
// failure.
void AppIdentity::signToken(std::string token, std::function<void(json)> result) {
    ipc_.sendCommand(Command::kAuthStatus, json{{"message", kStarting}});
    connectToAuthServer([this, token = std::move(token), result = std::move(result)]() mutable {
        // The token, the result callback and the requested flag live inside this handler, so each
        // session starts with requested false. onTokenMessage gets references to them.
        websocket_->message_callback_ = [this, token = std::move(token), result = std::move(result),
                                         requested = false](WebSocket::MessageType, const std::uint8_t* data,
                                                            std::size_t length) mutable {
            onTokenMessage(data, length, token, result, requested);
        };
    });
}

template <typename F>
void AppIdentity::connectToAuthServer(F continuation) {
    // Without a proxy host the WebSocket makes its own connection. With one, the CONNECT exchange
    // comes first and its socket is handed over. The continuation travels along either way and
    // runs after the session id has arrived.
    if (!sProxyHost) {
        openWebSocket(std::nullopt, std::move(continuation));
        return;
    }
    // The proxy leg: what the reply handler needs travels with the receive callback.
    struct Leg {
        ProxyConnect reader;
        F continuation;
    };
    // The receive callback owns the leg, and the proxy socket owns the callback, so dropping the
    // socket also destroys the reader and the continuation.
    auto leg = std::make_unique<Leg>(Leg{ProxyConnect(), std::move(continuation)});

    // A timer left from an earlier attempt would call dropProxySocket on the new socket, so it
    // goes first.
    proxy_timer_.reset();
    proxy_socket_ = std::make_unique<StreamSocket>(
        loop_, *sProxyHost, sProxyPort,
        [this](std::optional<std::string> error) {
            if (error) {
                sendAuthError(ipc_, false, fmt::format("Failed to connect to proxy server: {}", *error));
                return;
            }
            // The CONNECT target is the authentication server as "host:port"; the proxy itself was
            // named when the socket was opened.
            const std::string request = ProxyConnect::request(
                fmt::format("{}:{}", options_.auth_server_host, options_.auth_server_port), sProxyUser,
                sProxyPassword);
            // The reply has a time limit of its own, which starts once the proxy is connected.
            // dropProxySocket removes the timer as soon as the exchange ends, whatever its
            // outcome.
            proxy_timer_ = loop_.addTimer(kProxyReplyTimeout.count(), [this] {
                QD_LOG(Log::Warning, "The proxy server did not answer the CONNECT request");
                sendAuthError(ipc_, false, "Proxy server did not answer");
                dropProxySocket();
                return false;
            });
            // Receiving starts only after send reports success. After a false the socket is not
            // touched again, since close_callback_ destroys it if the failure led to a close.
            if (proxy_socket_->send(request.data(), request.size())) {
                proxy_socket_->setRecvEnabled(true);
            }
        },
        kProxyConnectTimeout, nullptr, "");
    proxy_socket_->close_callback_ = [this] {
        sendAuthError(ipc_, false, "Connection to proxy server unexpectedly closed");
        dropProxySocket();
    };
    proxy_socket_->recv_callback_ = [this, leg = std::move(leg)](void* data, std::size_t length) {
        onProxyReply(data, length, *leg);
    };
}

template <typename Leg>
void AppIdentity::onProxyReply(const void* data, std::size_t length, Leg& leg) {
    // The reply may come in several chunks. The reader in the leg keeps what it has seen, and an
    // empty result means to wait for more with the timer still running. Any status but 200 ends
    // the attempt: a 407, for instance, is reported with the proxy's reason text.
    std::optional<HTTPResponse> reply;
    try {
        reply = leg.reader.receive(data, length);
    } catch (const std::runtime_error& error) {
        QD_LOG(Log::Warning, "Invalid reply from proxy server: {}", error.what());
        sendAuthError(ipc_, false, fmt::format("Invalid reply from proxy server: {}", error.what()));
        dropProxySocket();
        return;
    }
    if (!reply) {
        return;
    }
    if (reply->status() != 200) {
        sendAuthError(ipc_, false, fmt::format("Proxy connection failed: {}", reply->reason()));
        dropProxySocket();
        return;
    }
    // The tunnel is open: the descriptor goes to the WebSocket, the proxy leg ends. Everything
    // the reply handler holds leaves it before the proxy socket, and the handler with it, goes.
    Socket tunnel = proxy_socket_->releaseSocket();
    auto continuation = std::move(leg.continuation);
    dropProxySocket();
    // The leg reference is dead here, because the leg was destroyed with the socket's receive
    // callback. Only the two locals carry on.
    openWebSocket(std::move(tunnel), std::move(continuation));
}

// Opens the WebSocket over the tunnel if there is one, otherwise over a new connection. The tunnel
// form takes no port, as the CONNECT request has already named it. Assigning websocket_ destroys
// any earlier session.
template <typename F>
void AppIdentity::openWebSocket(std::optional<Socket> tunnel, F continuation) {
    auto connected = [this, continuation = std::move(continuation)](std::optional<std::string> error) mutable {
        if (error) {
            sendAuthError(ipc_, false, fmt::format("Failed to connect to auth server: {}", *error));
            return;
        }
        socketConnected(std::move(continuation));
    };
    if (tunnel) {
        websocket_ = std::make_unique<WebSocket>(loop_, std::move(*tunnel), options_.auth_server_host,
                                                 options_.auth_server_path, std::move(connected),
                                                 kWebSocketTimeout, tlsContext());
    } else {
        websocket_ = std::make_unique<WebSocket>(loop_, options_.auth_server_host, options_.auth_server_port,
                                                 options_.auth_server_path, std::move(connected),
                                                 kWebSocketTimeout, tlsContext(), "");
    }
}

template <typename F>
void AppIdentity::socketConnected(F continuation) {
    QD_LOG(Log::Info, "Connected to auth server");
    // From here until finishSession clears this callback, a close counts as a cancelled
    // authentication.
    websocket_->close_callback_ = [this] { sendAuthError(ipc_, false, "Authentication cancelled"); };
    // Whatever its type, the first message is taken as the session id. Nothing parses it as JSON,
    // so it must not reach the later handlers.
    websocket_->message_callback_ = [this, continuation = std::move(continuation)](
                                        WebSocket::MessageType, const std::uint8_t* data,
                                        std::size_t length) mutable {
        recvSessionId(data, length);
        // The continuation installs the next handler in place of this one.
        auto next = std::move(continuation);
        // It runs from a local because assigning message_callback_ replaces the lambda that held
        // the continuation.
        next();
    };
}

void AppIdentity::dropProxySocket() {
    proxy_timer_.reset();
    proxy_socket_.reset();
}

std::shared_ptr<SSLContext> AppIdentity::tlsContext() const {
    return options_.tls ? options_.tls : SSLContext::defaultContext();
}

void AppIdentity::recvSessionId(const std::uint8_t* data, std::size_t length) {
    // The id is the server's business: it goes to the app as it came.
    ipc_.sendCommand(Command::kAppSession,
                     json{{"session_id", std::string(reinterpret_cast<const char*>(data), length)}});
}

// Without a session the text is dropped silently. The control-channel handlers therefore ask
// sessionUsable before they start a request.
void AppIdentity::sendToSession(const std::string& text) {
    if (websocket_) {
        websocket_->send(text);
    }
}

void AppIdentity::finishSession() {
    WebSocket* session = websocket_.get();
    if (session == nullptr) {
        return;
    }
    // Cleared first, so that the close following a finished session is not reported as
    // "Authentication cancelled".
    session->close_callback_ = nullptr;
    // Nothing that arrives after the result is handled.
    session->message_callback_ = [](WebSocket::MessageType, const std::uint8_t*, std::size_t) {};
    // dump(0) puts line breaks into the text, unlike the one-line dump() in command.
    static const std::string kSuccess = json{{"cmd", "success"}}.dump(0);
    // The session stays alive until the message has been sent. By then another session may have
    // taken its place, so the pointers are compared and a newer WebSocket is left alone. The old
    // pointer is only compared, not dereferenced.
    session->send(kSuccess, [this, session] {
        if (websocket_.get() == session) {
            websocket_.reset();
        }
    });
}

// ---- Sign-on ----

void AppIdentity::initAuthSession() {
    // Registers the commands the app may send during a session. A missing or non-string member
    // throws out of the handler before anything is sent; an id that cannot be parsed is reported
    // by readCredentialIds. The two sign-on handlers return true when they reject their input and
    // false otherwise, while rename and remove return true.
    ipc_.addCallback(Command::kAuthSignSession, [this](const json& args) {
        const auto ids = readCredentialIds(ipc_, args);
        if (!ids) {
            return true;
        }
        if (sessionUsable(true)) {
            loadCredentials(ids->network_id, ids->node_id);
        }
        return false;
    });
    ipc_.addCallback(Command::kAuthNewCredentials, [this](const json& args) {
        const auto& name = args.at("network_name").get_ref<const std::string&>();
        const auto& token = args.at("registration_token").get_ref<const std::string&>();
        const auto ids = readCredentialIds(ipc_, args);
        if (!ids) {
            return true;
        }
        // Checked before the request goes out, so a bad token is refused before the user is asked
        // for a biometric.
        if (!isValidRegistrationToken(token)) {
            sendAuthError(ipc_, false, "Invalid registration token");
            return true;
        }
        if (sessionUsable(true)) {
            createNewCredentials(name, ids->network_id, ids->node_id, token);
        }
        return false;
    });
    ipc_.addCallback(Command::kAuthRenameCredentials, [this](const json& args) {
        const auto& name = args.at("name").get_ref<const std::string&>();
        const auto ids = readCredentialIds(ipc_, args);
        // Passing false skips the sign-on check: renaming needs only an open connection. Missing
        // ids have already been reported, so nothing more is said here.
        if (ids && sessionUsable(false)) {
            websocket_->send(command("rename_credentials", json{{"name", name},
                                                                {"network_id", ids->network_id.toString()},
                                                                {"node_id", ids->node_id.toString()}}));
        }
        return true;
    });
    ipc_.addCallback(Command::kAuthRemoveCredentials, [this](const json& args) {
        const auto ids = readCredentialIds(ipc_, args);
        if (ids && sessionUsable(false)) {
            websocket_->send(command("remove_credentials", json{{"network_id", ids->network_id.toString()},
                                                                {"node_id", ids->node_id.toString()}}));
        }
        return true;
    });
    // Replaces the session id handler last, when the control-channel commands are already in place
    // for what the server's messages lead the app to send.
    websocket_->message_callback_ = [this](WebSocket::MessageType, const std::uint8_t* data,
                                           std::size_t length) { recvMessage(data, length); };
}

// Sends the auth error itself, so callers only have to stop. A finished sign-on is reported ahead
// of a closed connection, because finishSession also drops the WebSocket.
bool AppIdentity::sessionUsable(bool forSignOn) {
    if (forSignOn && signed_on_) {
        sendAuthError(ipc_, false, "Sign-on has already finished");
        return false;
    }
    if (!websocket_ || !websocket_->connected()) {
        sendAuthError(ipc_, false, "Authentication session is not open");
        return false;
    }
    return true;
}

// Sets the state that the request is built from and the result is checked against. The extension
// must not change in between. A second request overwrites it, so for new credentials a signature
// made over the earlier timestamp no longer verifies.
void AppIdentity::prepareRequest(Protocol::NodeId networkId, Protocol::NodeId nodeId) {
    if (signed_on_) {
        throw std::logic_error("Sign-on has already finished");
    }
    network_id_ = networkId;
    id_ = nodeId;
    extension_.session_key = signing_key_.public_key;
    const std::int64_t micros =
        options_.system_time_micros ? options_.system_time_micros() : systemTimeMicros();
    // Whole seconds, cut and not rounded: 5'999'999 microseconds become 5.
    extension_.timestamp = static_cast<std::uint64_t>(micros / 1'000'000);
    request_pending_ = true;
}

// Hex of the extension's first kSignedSize bytes as they lie in memory. onAuthenticationResult
// hashes the same bytes, so the struct's layout is part of what gets signed.
std::string AppIdentity::signingData() const {
    return hexEncode(reinterpret_cast<const std::uint8_t*>(&extension_),
                     Protocol::AppSignatureExtension::kSignedSize);
}

void AppIdentity::loadCredentials(Protocol::NodeId networkId, Protocol::NodeId nodeId) {
    // Must come first: it fills in the ids and the extension that the message below reads.
    prepareRequest(networkId, nodeId);
    sendToSession(command("load_credentials", json{{"network_id", network_id_.toString()},
                                                      {"node_id", id_.toString()},
                                                      {"signing_data", signingData()}}));
    ipc_.sendCommand(Command::kAuthStatus, json{{"message", kBiometric}});
}

void AppIdentity::createNewCredentials(const std::string& name, Protocol::NodeId networkId,
                                       Protocol::NodeId nodeId, const std::string& registrationToken) {
    prepareRequest(networkId, nodeId);
    // The old token is wiped before the assignment, which may move to a new buffer or, with a
    // shorter token, leave the old one's tail in place.
    detail::secureZero(registration_token_.data(), registration_token_.size());
    registration_token_ = registrationToken;
    // With an empty token registered_ is true from the start and setRegistered returns at once.
    // Otherwise it stays false until setRegistered is called.
    registered_ = registration_token_.empty();
    sendToSession(command("new_credentials", json{{"name", name},
                                                     {"network_id", network_id_.toString()},
                                                     {"node_id", id_.toString()},
                                                     {"signing_data", signingData()}}));
    ipc_.sendCommand(Command::kAuthStatus, json{{"message", kBiometric}});
}

// Each message needs a string "cmd" and an "args" member, even when the command is unknown. Any
// exception is reported as an auth error and leaves the session open, so the next message is still
// handled.
void AppIdentity::recvMessage(const std::uint8_t* data, std::size_t length) {
    bool finished = false;
    try {
        const json message = parseMessage(data, length);
        const auto& cmd = message.at("cmd").get_ref<const std::string&>();
        const json& args = message.at("args");
        if (cmd == "network_list") {
            ipc_.sendCommand(Command::kAuthNetworkList, args);
        } else if (cmd == "authentication_result") {
            finished = onAuthenticationResult(args);
        } else if (cmd == "credentials_renamed") {
            ipc_.sendCommand(Command::kCredentialsRenamed, args);
        } else if (cmd == "credentials_removed") {
            ipc_.sendCommand(Command::kCredentialsRemoved, args);
        } else {
            // The name only: the rest of the message is the server's and the app's business.
            QD_LOG(Log::Info, "Got unknown message from the authentication server: {}", cmd);
        }
    } catch (const std::exception& error) {
        sendAuthError(ipc_, false, fmt::format("Failed to parse message from app: {}", error.what()));
    }
    // Runs outside the try block, so an exception from done is not reported as a bad message.
    // signed_on_ is set first so that done sees the finished state, and done_ is emptied before
    // the call so that it runs once.
    if (finished) {
        signed_on_ = true;
        if (auto done = std::exchange(done_, nullptr)) {
            done();
        }
    }
}

// Returns true only when a result was accepted. An exception leaves request_pending_ set, so a
// correct result can still follow a bad one. After acceptance the flag is cleared and a repeated
// result is ignored.
bool AppIdentity::onAuthenticationResult(const json& args) {
    if (!request_pending_) {
        QD_LOG(Log::Warning, "Ignoring an authentication result without a request");
        return false;
    }
    // Everything is read and checked before anything is stored or reported.
    const bool registered = isRegistered();
    Crypto::Secp256R1::PublicKey publicKey;
    if (!registered) {
        publicKey = hexMember<Crypto::Secp256R1::PublicKey>(args, "public_key");
    }
    const auto signature = hexMember<Crypto::Secp256R1::Signature>(args, "signature");
    if (!registered) {
        // New credentials: the key that will be registered must vouch for this extension.
        const Crypto::SHA256::Hash digest =
            Crypto::SHA256::hash(&extension_, Protocol::AppSignatureExtension::kSignedSize);
        if (!Crypto::Secp256R1::verify(signature, publicKey, digest.data(), digest.size())) {
            throw std::runtime_error("the signature does not match the new public key");
        }
        registration_public_key_ = publicKey;
    }
    extension_.signature = signature;
    request_pending_ = false;
    // Registered credentials are done at this point. New ones are only announced as registering;
    // their kAuthDone comes from setRegistered.
    if (registered) {
        ipc_.sendCommand(Command::kAuthDone, json::object());
    } else {
        ipc_.sendCommand(Command::kAuthRegisteringCredentials, json{{"network_id", network_id_.toString()}});
    }
    finishSession();
    return true;
}

void AppIdentity::setRegistered() {
    // The atomic exchange lets only the first call post the work, so kAuthDone is sent once even
    // if several threads get here.
    if (registered_.exchange(true)) {
        return;
    }
    // The token is read on the event-loop thread, so it is wiped there.
    std::lock_guard lock(registered_mutex_);
    registered_job_ = loop_.postEvent([this] {
        // Zeroed before clear, which resets the length but leaves the characters in the buffer.
        detail::secureZero(registration_token_.data(), registration_token_.size());
        registration_token_.clear();
        ipc_.sendCommand(Command::kAuthDone, json::object());
    });
}

// ---- Token signing ----

void AppIdentity::onTokenMessage(const std::uint8_t* data, std::size_t length, const std::string& token,
                                 const std::function<void(json)>& result, bool& requested) {
    try {
        const json message = parseMessage(data, length);
        const auto& cmd = message.at("cmd").get_ref<const std::string&>();
        if (cmd == "network_list") {
            (void)message.at("args");
            // The token's own bytes are the signing data here, not an extension: "ab" is sent as
            // "6162".
            websocket_->send(command("load_credentials", json{{"network_id", network_id_.toString()},
                                                              {"node_id", id_.toString()},
                                                              {"signing_data", hexEncode(token)}}));
            ipc_.sendCommand(Command::kAuthStatus, json{{"message", kBiometric}});
            requested = true;
        } else if (cmd == "authentication_result") {
            if (!requested) {
                // Nothing asked the mobile app to sign yet: this is no signature of the token.
                QD_LOG(Log::Warning, "Ignoring a token signature without a request");
                return;
            }
            const json& args = message.at("args");
            // The signature is passed on in the form the server sent it. If it is missing, at()
            // throws before result is called, so neither result nor kAuthDone goes out.
            result(json{{"type", "app"}, {"signature", args.at("signature")}});
            ipc_.sendCommand(Command::kAuthDone, json::object());
            finishSession();
        }
    } catch (const std::exception& error) {
        sendAuthError(ipc_, false, fmt::format("Failed to parse message from app: {}", error.what()));
    }
}

}  // namespace QD
