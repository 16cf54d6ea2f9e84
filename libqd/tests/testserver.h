#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "testcerts.h"

namespace QD::Test {

using namespace std::chrono_literals;

// One accepted connection, served on the server's thread; TLS when the server has a credential.
// Every wait is bounded and ends early when the server stops.
class PeerConnection {
public:
    PeerConnection(int fd, SSL* ssl, int stopFd);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Whether the TLS handshake completed (always true for plain TCP).
    bool handshakeDone() const { return handshake_done_; }
    // Up to `max` bytes: what arrived, "" at end of stream or on an error, nothing on timeout.
    std::optional<std::string> read(size_t max, std::chrono::milliseconds timeout = 10s);
    // Reads until `count` bytes have come, the stream ends or the time is up.
    std::string readExactly(size_t count, std::chrono::milliseconds timeout = 10s);
    // Reads until the stream ends (or the time is up); the bytes that came.
    std::string readUntilClosed(std::chrono::milliseconds timeout = 10s);
    bool ended() const { return ended_; }
    // Writes all of `data`; false on error.
    bool write(std::string_view data, std::chrono::milliseconds timeout = 10s);
    // Waits until `flag` is set; false when the time is up or the server stops first.
    bool waitUntil(const std::atomic<bool>& flag, std::chrono::milliseconds timeout = 10s);
    // Waits until the peer has taken every byte written so far (nothing left in the send queue).
    bool waitUntilDelivered(std::chrono::milliseconds timeout = 10s);
    // Closes the connection (TLS: close_notify first).
    void close();
    int fd() const { return fd_; }
    // The server name the client sent (TLS), empty when none.
    std::string serverName() const;

    bool acceptTLS(std::chrono::milliseconds timeout);

private:
    enum class Wait { Ready, Timeout, Stopped };
    Wait waitFor(short events, std::chrono::steady_clock::time_point deadline);

    int fd_;
    SSL* ssl_;
    int stop_fd_;
    bool handshake_done_ = false;
    bool ended_ = false;
};

// A TCP server on 127.0.0.1 (port chosen by the system) that serves one connection at a time on a
// thread of its own with the given handler. With a credential it speaks TLS.
class TestServer {
public:
    using Handler = std::function<void(PeerConnection&)>;

    struct Options {
        std::optional<Credential> tls;
        // When false, connections are left in the listen queue and never accepted.
        bool accept = true;
        int backlog = 16;
        // TLS 1.2 with an anonymous cipher and no certificate at all (instead of `tls`).
        bool anonymous = false;
    };

    TestServer(Handler handler, Options options);
    explicit TestServer(Handler handler) : TestServer(std::move(handler), Options{}) {}
    ~TestServer();

    uint16_t port() const { return port_; }
    // Connections whose handler has returned.
    int served() const { return served_.load(); }
    // Waits (bounded) until `count` connections have been served.
    bool waitServed(int count, std::chrono::milliseconds timeout = 10s);

private:
    void run();

    Handler handler_;
    Options options_;
    std::shared_ptr<SSL_CTX> ssl_ctx_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<int> served_{0};
    std::mutex mutex_;
    std::condition_variable cond_;
    std::thread thread_;
};

}  // namespace QD::Test
