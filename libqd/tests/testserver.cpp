#include "testserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace QD::Test {

namespace {

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

PeerConnection::PeerConnection(int fd, SSL* ssl, int stopFd) : fd_(fd), ssl_(ssl), stop_fd_(stopFd) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    handshake_done_ = ssl_ == nullptr;
}

PeerConnection::~PeerConnection() { close(); }

PeerConnection::Wait PeerConnection::waitFor(short events,
                                             std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
        const int n = ::poll(fds, 2, remainingMs(deadline));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return Wait::Timeout;
        }
        if (fds[1].revents != 0) {
            return Wait::Stopped;
        }
        return Wait::Ready;
    }
}

bool PeerConnection::acceptTLS(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    SSL_set_fd(ssl_, fd_);
    for (;;) {
        ERR_clear_error();
        const int result = SSL_accept(ssl_);
        if (result == 1) {
            handshake_done_ = true;
            return true;
        }
        const int error = SSL_get_error(ssl_, result);
        short events = 0;
        if (error == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (error == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            ended_ = true;
            return false;
        }
        if (waitFor(events, deadline) != Wait::Ready) {
            return false;
        }
    }
}

std::optional<std::string> PeerConnection::read(size_t max, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string buffer(max, '\0');
    for (;;) {
        if (fd_ == -1 || ended_) {
            return std::string();
        }
        short events = POLLIN;
        if (ssl_ != nullptr) {
            ERR_clear_error();
            const int n = SSL_read(ssl_, buffer.data(), static_cast<int>(max));
            if (n > 0) {
                buffer.resize(static_cast<size_t>(n));
                return buffer;
            }
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_WRITE) {
                events = POLLOUT;
            } else if (error != SSL_ERROR_WANT_READ) {
                ended_ = true;
                return std::string();
            }
        } else {
            const ssize_t n = ::recv(fd_, buffer.data(), max, 0);
            if (n > 0) {
                buffer.resize(static_cast<size_t>(n));
                return buffer;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                ended_ = true;
                return std::string();
            }
        }
        const Wait wait = waitFor(events, deadline);
        if (wait == Wait::Timeout) {
            return std::nullopt;
        }
        if (wait == Wait::Stopped) {
            return std::string();
        }
    }
}

std::string PeerConnection::readExactly(size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string data;
    while (data.size() < count) {
        const auto chunk = read(std::min<size_t>(count - data.size(), 65536),
                                std::chrono::milliseconds(remainingMs(deadline)));
        if (!chunk || chunk->empty()) {
            break;
        }
        data += *chunk;
    }
    return data;
}

std::string PeerConnection::readUntilClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string data;
    for (;;) {
        const auto chunk = read(65536, std::chrono::milliseconds(remainingMs(deadline)));
        if (!chunk || chunk->empty()) {
            return data;
        }
        data += *chunk;
    }
}

bool PeerConnection::waitUntilDelivered(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int queued = 0;
        if (fd_ == -1 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0) {
            return false;
        }
        if (queued == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        ::usleep(1000);
    }
}

bool PeerConnection::write(std::string_view data, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t done = 0;
    while (done < data.size()) {
        if (fd_ == -1) {
            return false;
        }
        short events = POLLOUT;
        if (ssl_ != nullptr) {
            ERR_clear_error();
            const int n = SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done));
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_READ) {
                events = POLLIN;
            } else if (error != SSL_ERROR_WANT_WRITE) {
                return false;
            }
        } else {
            const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
        }
        if (waitFor(events, deadline) != Wait::Ready) {
            return false;
        }
    }
    return true;
}

bool PeerConnection::waitUntil(const std::atomic<bool>& flag, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!flag.load()) {
        pollfd stop{stop_fd_, POLLIN, 0};
        if (std::chrono::steady_clock::now() >= deadline || ::poll(&stop, 1, 5) > 0) {
            return false;
        }
    }
    return true;
}

std::string PeerConnection::serverName() const {
    const char* name = ssl_ != nullptr ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name != nullptr ? name : "";
}

void PeerConnection::close() {
    if (ssl_ != nullptr) {
        if (handshake_done_ && !ended_) {
            SSL_shutdown(ssl_);
        }
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ != -1) {
        ::close(fd_);
        fd_ = -1;
    }
}

TestServer::TestServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(std::move(options)) {
    if (options_.anonymous) {
        ssl_ctx_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        if (!ssl_ctx_ || SSL_CTX_set_max_proto_version(ssl_ctx_.get(), TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_cipher_list(ssl_ctx_.get(), "aNULL:@SECLEVEL=0") != 1 ||
            SSL_CTX_set_dh_auto(ssl_ctx_.get(), 1) != 1) {
            throw std::runtime_error("TestServer: anonymous TLS set-up failed");
        }
    } else if (options_.tls) {
        ssl_ctx_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        if (!ssl_ctx_ ||
            SSL_CTX_use_certificate(ssl_ctx_.get(), options_.tls->certificate.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ssl_ctx_.get(), options_.tls->key.get()) != 1) {
            throw std::runtime_error("TestServer: TLS set-up failed");
        }
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listen_fd_ == -1 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd_, options_.backlog) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("TestServer: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    if (options_.accept) {
        thread_ = std::thread([this] { run(); });
    }
}

TestServer::~TestServer() {
    if (stop_pipe_[1] != -1) {
        [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], "x", 1);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
        if (fd != -1) {
            ::close(fd);
        }
    }
}

bool TestServer::waitServed(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return served_.load() >= count; });
}

void TestServer::run() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        if (fds[1].revents != 0) {
            return;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd == -1) {
            continue;
        }
        // What the handler writes leaves at once, so that a test may rely on its arrival.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        {
            PeerConnection connection(fd, ssl_ctx_ ? SSL_new(ssl_ctx_.get()) : nullptr,
                                      stop_pipe_[0]);
            // The handler runs also after a failed handshake; it may ask handshakeDone().
            if (ssl_ctx_) {
                connection.acceptTLS(10s);
            }
            handler_(connection);
        }
        {
            std::lock_guard lock(mutex_);
            ++served_;
        }
        cond_.notify_all();
    }
}

}  // namespace QD::Test
