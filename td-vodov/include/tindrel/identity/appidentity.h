#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qd/crypto.h"
#include "qd/loglimiter.h"
#include "qd/octetarray.h"
#include "qd/raiiholder.h"
#include "qd/settings.h"
#include "qd/socket.h"
#include "tindrel/identity/identity.h"
#include "tindrel/engine/protocol.h"
#include "tindrel/identity/proxysettings.h"

namespace QD {

class EventLoop;
class FrontendIPC;
class SSLContext;
class StreamSocket;
class WebSocket;

// The identity of the mobile authenticator app. The user's credentials, one per network profile,
// live in the mobile app; the node meets it in a session on the authentication server (a
// WebSocket over TLS, directly or through an HTTP proxy), whose id the desktop app shows as a QR
// code. Over the session the node lists the profiles, signs on with one, creates, renames and
// removes credentials, and has the mobile app sign its type 2 extension and the orchestrator's
// tokens.
//
// Sessions, control-channel handlers and `done` run on the node thread, the event-loop thread.
// Once the node has been built, `isRegistered` and `setRegistered` may also be called from the
// packet threads; ids and extension no longer change then.
class AppIdentity : public Identity {
public:
    struct Options {
        // Where the authentication server is reached.
        std::string auth_server_host = std::string(Settings::kAuthServerHost);
        unsigned auth_server_port = 443;
        std::string auth_server_path = "/new";
        // Trust anchors for the server's certificate; null means the process's default context.
        std::shared_ptr<SSLContext> tls;
        // The system clock in microseconds of Unix time; null means the real one.
        std::function<std::int64_t()> system_time_micros;
    };

    static constexpr std::chrono::milliseconds kWebSocketTimeout{30000};
    static constexpr std::chrono::milliseconds kProxyConnectTimeout{10000};
    // How long the proxy may take to answer the CONNECT request.
    static constexpr std::chrono::milliseconds kProxyReplyTimeout{30000};

    // The HTTP proxy for the authentication server, as the app's "proxy_settings" named it and
    // ProxySettings keeps it: with no host the connection is direct. User name and password are
    // used only together. Node thread only; kept for the life of the process.
    static inline std::optional<std::string>& sProxyHost = ProxySettings::sProxyHost;
    static inline std::uint16_t& sProxyPort = ProxySettings::sProxyPort;
    static inline std::optional<std::string>& sProxyUser = ProxySettings::sProxyUser;
    static inline std::optional<SecretString>& sProxyPassword = ProxySettings::sProxyPassword;

    // On the process's event loop and control channel, with the built-in server.
    AppIdentity();
    AppIdentity(EventLoop& loop, FrontendIPC& ipc, Options options);
    ~AppIdentity() override;

    // Opens a sign-on session; `done` runs once the mobile app has signed the extension.
    void loadCredentials(std::function<void()> done) override;
    // Opens a session of its own in which the mobile app signs the token; `result` gets
    // {"type": "app", "signature": what the mobile app returned}.
    void signToken(std::string token, std::function<void(nlohmann::json)> result) override;

    const Protocol::NodeId& id() const override { return id_; }
    const Protocol::NodeId& networkId() const override { return network_id_; }
    const Crypto::Secp256R1::KeyPair& signingKey() const override { return signing_key_; }
    std::uint8_t extension() const override { return 2; }
    const std::uint8_t* extensionData() const override {
        return reinterpret_cast<const std::uint8_t*>(&extension_);
    }
    std::size_t extensionSize() const override { return sizeof(extension_); }
    bool isRegistered() const override { return registered_.load(); }
    // The first call sends "auth_done" and wipes the token, both on the event-loop thread.
    void setRegistered() override;
    const std::string& registrationToken() const override { return registration_token_; }
    const Crypto::Secp256R1::PublicKey& registrationPublicKey() const override {
        return registration_public_key_;
    }

    // Prepare a request and send it to the mobile app when a session is there (the control-channel
    // handlers make sure that it is open). Once sign-on has finished they throw std::logic_error:
    // the node reads ids and extension from then on.
    // Prepares a sign-on with stored credentials and sends "load_credentials".
    void loadCredentials(Protocol::NodeId networkId, Protocol::NodeId nodeId);
    // Prepares new credentials from an invitation and sends "new_credentials".
    void createNewCredentials(const std::string& name, Protocol::NodeId networkId,
                              Protocol::NodeId nodeId, const std::string& registrationToken);
    // The first message of a session: its payload is the session id, which goes to the app as
    // "app_session" unchanged.
    void recvSessionId(const std::uint8_t* data, std::size_t length);
    // Registers the sign-on's control-channel handlers and hands every later message of the
    // session to recvMessage.
    void initAuthSession();
    // One later message of a sign-on session.
    void recvMessage(const std::uint8_t* data, std::size_t length);

    // The 72 bytes that the mobile app signs, as it receives them.
    std::string signingData() const;

private:
    template <typename F>
    void connectToAuthServer(F continuation);
    template <typename F>
    void socketConnected(F continuation);
    template <typename F>
    void openWebSocket(std::optional<Socket> tunnel, F continuation);
    template <typename Leg>
    void onProxyReply(const void* data, std::size_t length, Leg& leg);

    void prepareRequest(Protocol::NodeId networkId, Protocol::NodeId nodeId);
    // True once the sign-on is complete.
    bool onAuthenticationResult(const nlohmann::json& args);
    // `requested`: whether this session has sent the token to be signed.
    void onTokenMessage(const std::uint8_t* data, std::size_t length, const std::string& token,
                        const std::function<void(nlohmann::json)>& result, bool& requested);
    void sendToSession(const std::string& text);
    // Sends "success" and lets the session go once it has been written.
    void finishSession();
    // Whether the session can carry a request; sends "auth_error" when it cannot.
    bool sessionUsable(bool forSignOn);
    std::shared_ptr<SSLContext> tlsContext() const;
    void dropProxySocket();

    EventLoop& loop_;
    FrontendIPC& ipc_;
    Options options_;

    Crypto::Secp256R1::KeyPair signing_key_;
    Protocol::NodeId id_;
    Protocol::NodeId network_id_;
    Protocol::AppSignatureExtension extension_{};
    std::string registration_token_;
    Crypto::Secp256R1::PublicKey registration_public_key_;
    std::function<void()> done_;
    // The authentication server may repeat what it sends at will.
    LogLimiter unrequested_results_{"AppIdentity"};
    LogLimiter unknown_messages_{"AppIdentity"};
    std::unique_ptr<WebSocket> websocket_;
    std::unique_ptr<StreamSocket> proxy_socket_;
    RAIIHolder<std::uint64_t> proxy_timer_;

    // Empty token: registered. Read from any thread once the node runs.
    std::atomic<bool> registered_{true};
    // A request has been sent whose signature has not arrived yet.
    bool request_pending_ = false;
    // `done` has run: ids and extension are final.
    bool signed_on_ = false;
    std::mutex registered_mutex_;
    RAIIHolder<std::uint64_t> registered_job_;
};

}  // namespace QD
