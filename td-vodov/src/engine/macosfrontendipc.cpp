#include "tindrel/engine/macosfrontendipc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "qd/eventloop.h"
#include "qd/log.h"
#include "qd/octetarray.h"

namespace QD {

namespace {

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Whether `fd` is connected to 127.0.0.1:`port` of a socket other than itself. A connect to a
// loopback port on which nobody listens can meet itself when the system happens to pick that
// same port as the local one.
int checkPeer(int fd, std::uint16_t port) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof(peer);
    sockaddr_in local{};
    socklen_t localLength = sizeof(local);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        return errno;
    }
    if (peer.sin_family != AF_INET || peer.sin_port != htons(port) ||
        peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || sameEndpoint(peer, local)) {
        return ECONNREFUSED;
    }
    return 0;
}

}  // namespace

MacOSFrontendIPC::MacOSFrontendIPC(EventLoop* loop) : loop_(loop) {}

MacOSFrontendIPC::~MacOSFrontendIPC() {
    registration_.reset();
    std::lock_guard lock(mutex_);
    socket_.close();
}

EventLoop& MacOSFrontendIPC::loop() { return loop_ != nullptr ? *loop_ : EventLoop::instance(); }

void MacOSFrontendIPC::connect(std::uint16_t port) {
    EventLoop& loop = this->loop();
    close();
    resetReceiveBuffer();

    Socket socket(AF_INET, SOCK_STREAM, 0);
    int error = socket.valid() ? 0 : errno;
    if (error == 0) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (port == 0) {
            error = ECONNREFUSED;
        } else if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address),
                             sizeof(address)) != 0) {
            error = errno;
        } else {
            error = checkPeer(socket.fd(), port);
        }
    }
    if (error != 0) {
        QD_LOG(Log::Critical, "Failed to connect IPC socket: {}", Socket::errorString(error));
    }

    const int fd = socket.fd();
    {
        std::lock_guard lock(mutex_);
        socket_ = std::move(socket);
    }
    registration_ = loop.addFileDescriptor(fd, EventLoop::kRead, [this](int, unsigned) { read(); });
}

void MacOSFrontendIPC::close() {
    registration_.reset();
    std::lock_guard lock(mutex_);
    socket_.close();
}

bool MacOSFrontendIPC::connected() const {
    std::lock_guard lock(mutex_);
    return socket_.valid();
}

void MacOSFrontendIPC::send(std::string_view line) {
    static const char kLineFeed = '\n';
    iovec pieces[2] = {
        {const_cast<char*>(line.data()), line.size()},
        {const_cast<char*>(&kLineFeed), 1},
    };
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;

    // One line at a time, and a line that the system takes in parts is finished before the next
    // one starts, so that lines from several threads never mix.
    std::lock_guard lock(mutex_);
    while (message.msg_iovlen > 0) {
        const ssize_t written = ::sendmsg(socket_.fd(), &message, kSendFlags);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            QD_LOG(Log::Debug, "Error: {}", Socket::errorString(errno));
            return;
        }
        auto remaining = static_cast<std::size_t>(written);
        while (message.msg_iovlen > 0 && remaining >= message.msg_iov->iov_len) {
            remaining -= message.msg_iov->iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen > 0) {
            message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + remaining;
            message.msg_iov->iov_len -= remaining;
        }
    }
}

void MacOSFrontendIPC::read() {
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = socket_.fd();
    }
    char buffer[kReadSize];
    ssize_t n;
    do {
        n = ::recv(fd, buffer, sizeof(buffer), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // The app has gone: stop watching the connection, which stays open until close(), and
        // end the loop.
        registration_.reset();
        loop().exit();
        return;
    }
    // The bytes may hold a PIN or a password: wiped once handled, whatever the handlers do.
    struct Wipe {
        char* bytes;
        ~Wipe() { detail::secureZero(bytes, kReadSize); }
    } wipe{buffer};
    queueReceivedData(std::string_view(buffer, static_cast<std::size_t>(n)));
}

}  // namespace QD
