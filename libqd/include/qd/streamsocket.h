#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qd/asyncdns.h"
#include "qd/callbackslot.h"
#include "qd/deletedtracker.h"
#include "qd/moveonlyfunction.h"
#include "qd/raiiholder.h"
#include "qd/socket.h"
#include "qd/sslcontext.h"

namespace QD {

class EventLoop;

// A failed read or write of a stream socket. Raised and caught inside the socket: its owner only
// sees the close callback.
class IOError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An event-driven TCP client connection, optionally with TLS, on the event-loop thread. It
// resolves the host through the loop's resolver, connects to the first address without blocking,
// runs the TLS handshake and checks the server's certificate against the host name, and then
// delivers every chunk it reads to `recv_callback_` while receiving is enabled; `send` writes at
// once or queues a copy of what could not be written yet.
//
// The owner may destroy the socket inside any of its callbacks. Everything, the destructor
// included, runs on the loop thread.
class StreamSocket {
public:
    using ConnectedCallback = MoveOnlyFunction<void(std::optional<std::string> error)>;
    using CloseCallback = MoveOnlyFunction<void()>;
    using RecvCallback = MoveOnlyFunction<void(void* data, std::size_t length)>;
    using SendCallback = MoveOnlyFunction<void()>;

    // One queued write.
    struct SendBuffer {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t size = 0;
        std::size_t offset = 0;  // bytes already written
        SendCallback callback;   // runs once the last byte has been written
    };

    // The most bytes that may wait in the send queue unless the owner chooses otherwise.
    static constexpr std::size_t kDefaultSendQueueLimit = 4u << 20;

    // Resolves `host` and connects to it. A timeout of 0 means none; it covers resolving,
    // connecting and the TLS handshake. A null context means plain TCP; with a context the host
    // name must not be empty. The bind address is an IPv4 or IPv6 address literal (a name is
    // refused); an empty one leaves the socket unbound. The outcome comes
    // through `connected` (no value for success), never before the constructor returns.
    StreamSocket(EventLoop& loop, std::string host, unsigned port, ConnectedCallback connected,
                 std::chrono::milliseconds timeout, std::shared_ptr<SSLContext> context,
                 std::string bindAddress);
    // Adopts a connected descriptor; with a context, runs TLS over it for `host`.
    StreamSocket(EventLoop& loop, Socket socket, ConnectedCallback connected,
                 std::shared_ptr<SSLContext> context, std::string_view host);
    ~StreamSocket();

    StreamSocket(const StreamSocket&) = delete;
    StreamSocket& operator=(const StreamSocket&) = delete;

    // Writes or queues `length` bytes; `done` runs once they have all been written. Returns false
    // when a direct write failed or when the bytes waiting to be sent would pass the send queue's
    // limit (a peer that does not read): the socket is then closed and the close callback has
    // run. Throws std::runtime_error when the socket is not connected.
    bool send(const void* data, std::size_t length, SendCallback done = nullptr);
    // The most bytes that may wait to be sent; above it the connection fails.
    void setSendQueueLimit(std::size_t bytes) noexcept { send_queue_limit_ = bytes; }
    // The bytes that wait to be sent.
    std::size_t queuedBytes() const noexcept { return queued_bytes_; }
    // Starts or stops reading. Enabling delivers what is already waiting before it returns.
    void setRecvEnabled(bool enable);
    // TCP keep-alive: idle time and probe interval in seconds, probe count.
    void setKeepAlive(unsigned idle, unsigned interval, unsigned count);
    // Ends the connection (or the attempt) without any callback.
    void close();
    // close(), then the close callback.
    void closeAndInvokeCallback();
    // Hands out the descriptor (still non-blocking) and leaves the socket without one.
    Socket releaseSocket();
    // Brings the descriptor watch in line with what sending and receiving wait for.
    void updateFDEvents();

    CallbackSlot<RecvCallback> recv_callback_;
    CloseCallback close_callback_;

private:
    using RecvFn = std::optional<std::size_t> (StreamSocket::*)(void*, std::size_t);
    using SendFn = std::optional<std::size_t> (StreamSocket::*)(const void*, std::size_t);

    void onResolved(std::optional<std::string> error, std::vector<AsyncDNS::Address> addresses);
    void connectTo(const sockaddr* address, socklen_t length);
    bool initSSL(std::string_view host);
    void failLater(std::string text);
    void connectCallback();
    void sslConnectCallback();
    void connectionSucceeded();
    void connectionFailure(std::string text);
    void socketCallback(unsigned flags);
    bool tryRecv();
    bool trySend();
    void invokeClose();
    bool queueOverflows(std::size_t more);
    void watch(unsigned flags, void (StreamSocket::*handler)(unsigned));
    void setWatchFlags(unsigned flags);
    void onConnectEvent(unsigned flags);
    void onHandshakeEvent(unsigned flags);

    std::optional<std::size_t> rawRecv(void* buffer, std::size_t length);
    std::optional<std::size_t> sslRecv(void* buffer, std::size_t length);
    std::optional<std::size_t> rawSend(const void* data, std::size_t length);
    std::optional<std::size_t> sslSend(const void* data, std::size_t length);

    DeletedTracker* deleted_tracker_ = nullptr;
    RecvFn recv_fn_ = &StreamSocket::rawRecv;
    SendFn send_fn_ = &StreamSocket::rawSend;
    EventLoop& loop_;
    Socket socket_;
    ConnectedCallback connected_callback_;
    bool recv_enabled_ = false;
    // Open: connected (and verified), the watch drives socketCallback.
    bool open_ = false;
    std::deque<SendBuffer> send_queue_;
    // The unwritten bytes of send_queue_, and their limit.
    std::size_t queued_bytes_ = 0;
    std::size_t send_queue_limit_ = kDefaultSendQueueLimit;
    RAIIHolder<SSL*> ssl_;
    std::shared_ptr<SSLContext> ssl_context_;
    std::string host_;
    std::string bind_address_;
    unsigned recv_events_ = 0;
    unsigned send_events_ = 0;
    unsigned registered_events_ = 0;
    RAIIHolder<std::uint64_t> dns_lookup_;
    RAIIHolder<std::uint64_t> fd_watch_;
    RAIIHolder<std::uint64_t> timeout_timer_;
};

}  // namespace QD
