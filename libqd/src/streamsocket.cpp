/*
 * Carries a byte stream, plain or TLS, over a non-blocking socket driven by an event loop.
 * Connecting passes through the lookup, connectTo, connectCallback and, for TLS,
 * sslConnectCallback, and ends in connectionSucceeded or connectionFailure. After that
 * socketCallback serves both directions through recv_fn_ and send_fn_, which initSSL chose. These
 * functions record in recv_events_ and send_events_ what readiness each direction waits for, and
 * updateFDEvents gives the loop the union. An owner's callback may close or destroy the socket, so
 * the code after one checks a tracker or touches no member.
 */
#include "qd/streamsocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "qd/eventloop.h"
#include "qd/log.h"
#include "opensslerrors.h"

namespace QD {

namespace {

void setNonBlocking(int fd) {
    // The flags are read first so that setting O_NONBLOCK keeps the others.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

}  // namespace

StreamSocket::StreamSocket(EventLoop& loop, std::string host, unsigned port,
                           ConnectedCallback connected, std::chrono::milliseconds timeout,
                           std::shared_ptr<SSLContext> context, std::string bindAddress)
    : loop_(loop),
      connected_callback_(std::move(connected)),
      ssl_context_(std::move(context)),
      host_(std::move(host)),
      bind_address_(std::move(bindAddress)) {
    if (ssl_context_ && host_.empty()) {
        // Without a name, any certificate that chains to a trusted root would pass.
        failLater("Failed to connect to host: a TLS connection needs a host name to verify");
        return;
    }
    dns_lookup_ = loop_.asyncDNS().resolve(
        host_, static_cast<std::uint16_t>(port),
        [this](std::optional<std::string> error, std::vector<AsyncDNS::Address> addresses) {
            onResolved(std::move(error), std::move(addresses));
        });
    // One timer covers lookup, connect and handshake together, since it runs until
    // connectionSucceeded or close stops it. A timeout of zero or less sets no limit.
    if (timeout.count() > 0) {
        timeout_timer_ = loop_.addTimer(timeout.count(), [this] {
            connectionFailure("Connection timed out");
            return false;
        });
    }
}

StreamSocket::StreamSocket(EventLoop& loop, Socket socket, ConnectedCallback connected,
                           std::shared_ptr<SSLContext> context, std::string_view host)
    : loop_(loop),
      socket_(std::move(socket)),
      connected_callback_(std::move(connected)),
      ssl_context_(std::move(context)),
      host_(host) {
    if (socket_.valid()) {
        setNonBlocking(socket_.fd());
    }
    if (ssl_context_ && host_.empty()) {
        failLater("Failed to connect to host: a TLS connection needs a host name to verify");
        return;
    }
    // On false, initSSL has already posted the failure into fd_watch_; going on would put
    // connectCallback in its place.
    if (!initSSL(host_)) {
        return;
    }
    // The socket is already made, but the result still comes from the loop, so that the owner
    // hears of it after construction. An invalid socket is also reported there.
    fd_watch_ = loop_.postEvent([this] { connectCallback(); });
}

StreamSocket::~StreamSocket() {
    // The members go in reverse order (registrations first, the descriptor last); a running
    // dispatch learns that the socket is gone.
    DeletedTracker::markDeleted(deleted_tracker_);
}

void StreamSocket::onResolved(std::optional<std::string> error,
                              std::vector<AsyncDNS::Address> addresses) {
    if (error) {
        connectionFailure(std::move(*error));
        return;
    }
    if (addresses.empty()) {
        failLater("Failed to connect to host: no address");
        return;
    }
    // Only the first address is tried.
    std::visit(
        [this](const auto& address) {
            // The visitor sees the concrete address type, so sizeof gives the length that connect
            // expects for this family.
            connectTo(reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        },
        addresses.front());
}

void StreamSocket::connectTo(const sockaddr* address, socklen_t length) {
    // Failures are reported from the loop: for an address literal this runs inside the
    // constructor, before the owner could hear of anything.
    socket_ = Socket(address->sa_family, SOCK_STREAM, 0);
    if (!socket_.valid()) {
        failLater(fmt::format("Failed to create socket: {}", Socket::errorString(errno)));
        return;
    }
    // Must come before connect, which would otherwise hold up the loop until the peer answers.
    setNonBlocking(socket_.fd());
    if (!initSSL(host_)) {
        return;
    }
    if (!bind_address_.empty()) {
        // Only an address literal: a name would need a lookup that blocks the loop.
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* local = nullptr;
        // Service "0" leaves the local port to the system; only the address is fixed.
        const int status = ::getaddrinfo(bind_address_.c_str(), "0", &hints, &local);
        if (status == EAI_NONAME) {
            failLater("Failed to bind socket: the bind address is not a numeric address");
            return;
        }
        if (status != 0) {
            failLater(fmt::format("Failed to bind socket: {}", ::gai_strerror(status)));
            return;
        }
        const int bound = ::bind(socket_.fd(), local->ai_addr, local->ai_addrlen);
        // Saved at once, because freeaddrinfo may change errno before the message is built.
        const int bindError = errno;
        const int family = local->ai_family;
        ::freeaddrinfo(local);
        if (bound != 0) {
            failLater(fmt::format("Failed to bind socket: {}", Socket::errorString(bindError)));
            return;
        }
        // Leave the routing of the bound address to the system (interface index 0).
        int anyInterface = 0;
#ifdef IP_BOUND_IF
        if (family == AF_INET) {
            ::setsockopt(socket_.fd(), IPPROTO_IP, IP_BOUND_IF, &anyInterface, sizeof(anyInterface));
        }
#endif
#ifdef IPV6_BOUND_IF
        if (family == AF_INET6) {
            ::setsockopt(socket_.fd(), IPPROTO_IPV6, IPV6_BOUND_IF, &anyInterface,
                         sizeof(anyInterface));
        }
#endif
        (void)family;
        (void)anyInterface;
    }
    if (::connect(socket_.fd(), address, length) == 0) {
        // Even an immediate success is reported through the loop, for the same reason as the
        // failures.
        fd_watch_ = loop_.postEvent([this] { connectCallback(); });
        return;
    }
    const int connectError = errno;
    // The attempt goes on in the background. The descriptor turns writable when it ends, well or
    // badly, and connectCallback then asks which it was.
    if (connectError == EINPROGRESS || connectError == EAGAIN) {
        watch(EventLoop::kWrite, &StreamSocket::onConnectEvent);
        return;
    }
    failLater(fmt::format("Failed to connect to host: {}", Socket::errorString(connectError)));
}

// Chooses the plain or the TLS pair of transfer functions. False means that the failure is already
// posted and the caller only has to return.
bool StreamSocket::initSSL(std::string_view host) {
    if (!ssl_context_) {
        recv_fn_ = &StreamSocket::rawRecv;
        send_fn_ = &StreamSocket::rawSend;
        return true;
    }
    ERR_clear_error();
    SSL* ssl = SSL_new(ssl_context_->ctx.value());
    if (ssl == nullptr) {
        failLater(fmt::format("Failed to connect to host: {}", openSSLErrorText()));
        return false;
    }
    ssl_ = RAIIHolder<SSL*>(ssl, [](SSL* s) { SSL_free(s); });
    // The name is checked as a DNS name of the certificate, also when it is an address literal,
    // and a wildcard must make up a whole label.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const std::string name(host);
    if (!name.empty()) {
        // A certificate for another name now shows up in the verify result that sslConnectCallback
        // reads. The call below sends the name to the server as well, so that a host with several
        // certificates can pick the right one.
        X509_VERIFY_PARAM_add1_host(param, name.c_str(), name.size());
        SSL_set_tlsext_host_name(ssl, name.c_str());
    }
    recv_fn_ = &StreamSocket::sslRecv;
    send_fn_ = &StreamSocket::sslSend;
    return true;
}

// The event takes the slot of the descriptor watch, so it replaces any watch there and close()
// resets it in the same way.
void StreamSocket::failLater(std::string text) {
    fd_watch_ = loop_.postEvent([this, text = std::move(text)]() mutable {
        connectionFailure(std::move(text));
    });
}

void StreamSocket::watch(unsigned flags, void (StreamSocket::*handler)(unsigned)) {
    // Assigning adds the new watch before the old one goes; the flags recorded are the new
    // watch's.
    fd_watch_ = loop_.addFileDescriptor(socket_.fd(), flags,
                                        [this, handler](int, unsigned events) {
                                            (this->*handler)(events);
                                        });
    registered_events_ = flags;
}

void StreamSocket::setWatchFlags(unsigned flags) {
    // Spares the loop a call when nothing changes, which is the usual case after an event.
    if (flags != registered_events_) {
        loop_.modifyFileDescriptor(socket_.fd(), flags);
        registered_events_ = flags;
    }
}

// The event flags are not needed: SO_ERROR tells how the attempt ended.
void StreamSocket::onConnectEvent(unsigned) { connectCallback(); }

// Whatever the event was, SSL_connect is called again and reports the state of the handshake
// itself.
void StreamSocket::onHandshakeEvent(unsigned) { sslConnectCallback(); }

void StreamSocket::connectCallback() {
    if (!socket_.valid()) {
        connectionFailure("Failed to connect to host: no socket");
        return;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(socket_.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        // A failing query counts as a failed connection, with its own errno as the reason.
        error = errno;
    }
    if (error != 0) {
        connectionFailure(fmt::format("Failed to connect to host: {}", Socket::errorString(error)));
        return;
    }
    if (ssl_) {
        // OpenSSL uses the descriptor without owning it; socket_ remains the one to close it.
        SSL_set_fd(ssl_.value(), socket_.fd());
        // The watch starts with no events because setWatchFlags can only change an existing one.
        // The handshake step below then sets the direction it needs.
        watch(0, &StreamSocket::onHandshakeEvent);
        sslConnectCallback();
        return;
    }
    watch(0, &StreamSocket::socketCallback);
    connectionSucceeded();
}

void StreamSocket::sslConnectCallback() {
    SSL* ssl = ssl_.value();
    // SSL_get_error also looks at the thread's error queue, so a leftover entry would turn a plain
    // "want read" into a failure.
    ERR_clear_error();
    const int result = SSL_connect(ssl);
    if (result != 1) {
        const int error = SSL_get_error(ssl, result);
        // The handshake alternates between sending and receiving, so each unfinished step waits
        // for the one direction OpenSSL names and resumes in onHandshakeEvent.
        if (error == SSL_ERROR_WANT_WRITE) {
            setWatchFlags(EventLoop::kWrite);
        } else if (error == SSL_ERROR_WANT_READ) {
            setWatchFlags(EventLoop::kRead);
        } else {
            connectionFailure(fmt::format("Failed to connect to host: {}", openSSLErrorText()));
        }
        return;
    }
    // The handshake does not stop on a verification failure; this is what refuses the server.
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        const char* text = X509_verify_cert_error_string(verified);
        connectionFailure(fmt::format("Failed to verify server certificate: {}",
                                      text != nullptr ? text : "Unknown SSL error"));
        return;
    }
    // A server without a certificate leaves nothing to verify, and the result says "ok".
    if (SSL_get0_peer_certificate(ssl) == nullptr) {
        connectionFailure("Failed to verify server certificate: the server presented no certificate");
        return;
    }
    // Replaces the handshake handler before the owner is told, so that a send or setRecvEnabled
    // from the callback works on the right watch.
    watch(0, &StreamSocket::socketCallback);
    connectionSucceeded();
}

void StreamSocket::connectionSucceeded() {
    timeout_timer_.reset();
    dns_lookup_.reset();
    open_ = true;
    if (recv_enabled_) {
        // Receiving was enabled while connecting: wait for data from now on.
        recv_events_ = EventLoop::kRead;
        updateFDEvents();
    }
    // Moved to a local so that the callable outlives the socket if the owner destroys it from
    // inside.
    ConnectedCallback callback = std::move(connected_callback_);
    if (callback) {
        callback(std::nullopt);
    }
}

void StreamSocket::connectionFailure(std::string text) {
    // Closing first lets the callback find a closed socket, which it may destroy. It may also drop
    // the event that led here, which is why text is held by value.
    close();
    ConnectedCallback callback = std::move(connected_callback_);
    if (callback) {
        callback(std::move(text));
    }
}

void StreamSocket::invokeClose() {
    // As with the connected callback, a local copy keeps the callable alive while the owner
    // destroys the socket.
    CloseCallback callback = std::move(close_callback_);
    if (callback) {
        callback();
    }
}

void StreamSocket::socketCallback(unsigned flags) {
    // False from trySend or tryRecv means the socket was closed or destroyed, so no member may be
    // touched after it. With TLS, sending can wait for readability, so one read event may serve
    // both directions.
    if ((send_events_ & flags) != 0 && !trySend()) {
        return;
    }
    if (recv_enabled_ && (recv_events_ & flags) != 0 && !tryRecv()) {
        return;
    }
    // Checked last, so that data which arrived before the error is still delivered when receiving
    // is enabled.
    if ((flags & EventLoop::kError) != 0) {
        close();
        invokeClose();
        return;
    }
    updateFDEvents();
}

void StreamSocket::updateFDEvents() {
    // Until open_ is set, the watch flags belong to connecting and the handshake and must not be
    // overwritten here.
    if (socket_.valid() && open_) {
        setWatchFlags(send_events_ | recv_events_);
    }
}

// Returns true when the source has run dry or receiving was switched off, and false when the
// socket was closed or destroyed.
bool StreamSocket::tryRecv() {
    DeletedTracker tracker(deleted_tracker_);
    try {
        // Reads until nothing is left, because TLS may hold decrypted bytes that the descriptor no
        // longer signals. The condition is tested again each round since the callback may pause
        // receiving.
        while (recv_enabled_) {
            std::uint8_t buffer[8192];
            const auto received = (this->*recv_fn_)(buffer, sizeof(buffer));
            if (!received) {
                return true;
            }
            if (*received == 0) {
                close();
                invokeClose();
                return false;
            }
            // The callback is lent out of its slot while it runs, so that the owner may destroy
            // the socket or replace the callback from inside it.
            CallbackSlot<RecvCallback>::Loan loan(recv_callback_, tracker);
            if (RecvCallback* callback = loan.callback()) {
                (*callback)(buffer, *received);
            }
            // This test must precede the next: after destruction socket_ itself is gone.
            if (tracker.deleted()) {
                return false;
            }
            if (!socket_.valid()) {
                return false;
            }
        }
        return true;
    } catch (const IOError& error) {
        QD_LOG(Log::Debug, "StreamSocket: tryRecv(): {}", error.what());
        // The exception may also come out of the receive callback, after it destroyed the socket.
        if (!tracker.deleted()) {
            close();
            invokeClose();
        }
        return false;
    }
}

// Sends from the head of the queue until it is empty or the transport takes no more. False has the
// same meaning as in tryRecv.
bool StreamSocket::trySend() {
    DeletedTracker tracker(deleted_tracker_);
    try {
        while (!send_queue_.empty()) {
            SendBuffer& front = send_queue_.front();
            // An empty buffer, queued to keep its callback in order, skips the transfer and goes
            // straight to the callback.
            if (front.offset < front.size) {
                const auto written =
                    (this->*send_fn_)(front.data.get() + front.offset, front.size - front.offset);
                if (!written) {
                    return true;
                }
                front.offset += *written;
                queued_bytes_ -= *written;
                // With 1000 bytes in the buffer and 600 taken, offset becomes 600 and the buffer
                // stays at the head. The transfer function has recorded what to wait for, and the
                // next event sends the other 400.
                if (front.offset < front.size) {
                    return true;
                }
            }
            // Out of the queue before it runs: the callback may close the socket, which
            // discards the queue.
            SendCallback callback = std::move(front.callback);
            send_queue_.pop_front();
            if (callback) {
                callback();
                if (tracker.deleted()) {
                    return false;
                }
                if (!socket_.valid()) {
                    return false;
                }
            }
        }
        // An idle socket is nearly always writable, so a write watch left in place would keep
        // waking the loop.
        send_events_ = 0;
        return true;
    } catch (const IOError& error) {
        QD_LOG(Log::Debug, "StreamSocket: trySend(): {}", error.what());
        if (!tracker.deleted()) {
            close();
            invokeClose();
        }
        return false;
    }
}

bool StreamSocket::queueOverflows(std::size_t more) {
    // The min keeps the unsigned subtraction from wrapping when more is queued than the limit
    // allows; room is then 0. With a limit of 100 and 80 queued, 20 more bytes fit and 21 close
    // the connection.
    const std::size_t room = send_queue_limit_ - std::min(queued_bytes_, send_queue_limit_);
    if (more <= room) {
        return false;
    }
    // The peer does not read what it is sent: the connection has failed. Nothing of the socket
    // is touched after the close callback, which may destroy it.
    QD_LOG(Log::Warning, "StreamSocket: more than {} bytes wait to be sent, closing the connection",
           send_queue_limit_);
    closeAndInvokeCallback();
    return true;
}

// True means the bytes were sent or queued, and false that the connection was closed during the
// call, with done not run for data left unsent. The caller may reuse its memory on return, as
// whatever waits is copied.
bool StreamSocket::send(const void* data, std::size_t length, SendCallback done) {
    if (!socket_.valid() || !open_) {
        throw std::runtime_error("StreamSocket: trying to send to closed socket");
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    auto enqueue = [this](const std::uint8_t* from, std::size_t size, SendCallback callback) {
        SendBuffer buffer;
        buffer.data = std::make_unique<std::uint8_t[]>(size);
        if (size != 0) {
            std::memcpy(buffer.data.get(), from, size);
        }
        buffer.size = size;
        buffer.callback = std::move(callback);
        send_queue_.push_back(std::move(buffer));
        queued_bytes_ += size;
    };
    // Bytes already waiting must leave first, so new data joins the end, even when its length is
    // zero.
    if (!send_queue_.empty()) {
        if (queueOverflows(length)) {
            return false;
        }
        enqueue(bytes, length, std::move(done));
        return true;
    }
    if (length == 0) {
        if (done) {
            // With nothing ahead of it, an empty send is complete at once, and done runs before
            // send returns.
            done();
        }
        return true;
    }
    try {
        const auto written = (this->*send_fn_)(bytes, length);
        // Would-block counts as nothing sent, so the whole range is queued below.
        const std::size_t count = written.value_or(0);
        if (count >= length) {
            if (done) {
                done();
            }
            return true;
        }
        if (queueOverflows(length - count)) {
            return false;
        }
        enqueue(bytes + count, length - count, std::move(done));
        // A direction recorded by the transfer function is kept, since TLS may be waiting to read;
        // writability is the fallback.
        if (send_events_ == 0) {
            send_events_ = EventLoop::kWrite;
        }
        updateFDEvents();
        return true;
    } catch (const IOError&) {
        close();
        invokeClose();
        return false;
    }
}

void StreamSocket::setRecvEnabled(bool enable) {
    if (enable == recv_enabled_) {
        return;
    }
    recv_enabled_ = enable;
    if (!enable) {
        recv_events_ = 0;
    } else if (open_ && !tryRecv()) {
        // Enabling reads at once, because bytes held inside TLS would raise no event. Before the
        // connection is open only the flag is recorded, and connectionSucceeded acts on it.
        return;
    }
    updateFDEvents();
}

// idle and interval are in seconds and count is a number of probes: 60, 10 and 5 give up on a
// silent peer after about 60 + 5 * 10 = 110 seconds. The options are best effort.
void StreamSocket::setKeepAlive(unsigned idle, unsigned interval, unsigned count) {
    if (!socket_.valid()) {
        throw std::runtime_error("StreamSocket: trying to set keep-alive on a closed socket");
    }
    const int fd = socket_.fd();
    int on = 1;
    int idleValue = static_cast<int>(idle);
    int intervalValue = static_cast<int>(interval);
    int countValue = static_cast<int>(count);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
#ifdef TCP_KEEPALIVE
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idleValue, sizeof(idleValue));
#else
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleValue, sizeof(idleValue));
#endif
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalValue, sizeof(intervalValue));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &countValue, sizeof(countValue));
}

// Runs no callback itself: queued sends are dropped together with their completion callbacks.
// Calling it again is harmless.
void StreamSocket::close() {
    dns_lookup_.reset();
    timeout_timer_.reset();
    // The watch goes before the descriptor it watches.
    fd_watch_.reset();
    socket_.close();
    open_ = false;
    registered_events_ = 0;
    send_queue_.clear();
    queued_bytes_ = 0;
}

void StreamSocket::closeAndInvokeCallback() {
    close();
    invokeClose();
}

Socket StreamSocket::releaseSocket() {
    send_queue_.clear();
    queued_bytes_ = 0;
    dns_lookup_.reset();
    // The watch must be gone before the descriptor passes to its new owner, who may close or watch
    // it. Unsent bytes are discarded, not flushed.
    fd_watch_.reset();
    timeout_timer_.reset();
    open_ = false;
    registered_events_ = 0;
    return std::move(socket_);
}

// The contract shared with sslRecv: a positive count is data, 0 is the end of the stream, nullopt
// means wait for recv_events_, and a real error throws IOError.
std::optional<std::size_t> StreamSocket::rawRecv(void* buffer, std::size_t length) {
    for (;;) {
        const ssize_t received = ::recv(socket_.fd(), buffer, length, 0);
        if (received >= 0) {
            return static_cast<std::size_t>(received);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            recv_events_ = EventLoop::kRead;
            return std::nullopt;
        }
        throw IOError(Socket::errorString(errno));
    }
}

std::optional<std::size_t> StreamSocket::rawSend(const void* data, std::size_t length) {
    for (;;) {
        const ssize_t sent = ::send(socket_.fd(), data, length, kSendFlags);
        if (sent >= 0) {
            // A short count means the send buffer is full, so the rest has to wait for
            // writability.
            if (static_cast<std::size_t>(sent) < length) {
                send_events_ = EventLoop::kWrite;
            }
            return static_cast<std::size_t>(sent);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            send_events_ = EventLoop::kWrite;
            return std::nullopt;
        }
        throw IOError(Socket::errorString(errno));
    }
}

std::optional<std::size_t> StreamSocket::sslRecv(void* buffer, std::size_t length) {
    SSL* ssl = ssl_.value();
    ERR_clear_error();
    // SSL_ERROR_SYSCALL is judged by errno below, and a value left from an earlier call would look
    // like a failure.
    errno = 0;
    const int result = SSL_read(ssl, buffer, static_cast<int>(length));
    if (result > 0) {
        return static_cast<std::size_t>(result);
    }
    const int error = SSL_get_error(ssl, result);
    switch (error) {
        case SSL_ERROR_WANT_READ:
            recv_events_ = EventLoop::kRead;
            return std::nullopt;
        case SSL_ERROR_WANT_WRITE:
            // Reading can require TLS to send protocol data first, so receiving may have to wait
            // for writability.
            recv_events_ = EventLoop::kWrite;
            return std::nullopt;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        case SSL_ERROR_SYSCALL:
            // The peer ended the connection without the TLS closing message; this counts as the
            // end of the stream, like 0 from recv.
            if (errno == 0) {
                return 0;
            }
            throw IOError(Socket::errorString(errno));
        case SSL_ERROR_SSL:
            throw IOError(openSSLErrorText());
        default:
            throw IOError(fmt::format("Unknown error {}", error));
    }
}

std::optional<std::size_t> StreamSocket::sslSend(const void* data, std::size_t length) {
    SSL* ssl = ssl_.value();
    ERR_clear_error();
    const int result = SSL_write(ssl, data, static_cast<int>(length));
    if (result > 0) {
        return static_cast<std::size_t>(result);
    }
    const int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_WRITE) {
        send_events_ = EventLoop::kWrite;
        // Zero leaves offset unchanged in trySend, so the retry presents the same bytes and
        // length, as OpenSSL demands. Later data sits in buffers of its own and cannot alter that
        // range.
        return 0;
    }
    if (error == SSL_ERROR_WANT_READ) {
        send_events_ = EventLoop::kRead;
        return 0;
    }
    throw IOError(openSSLErrorText());
}

}  // namespace QD
