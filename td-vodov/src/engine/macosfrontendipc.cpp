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
    next_batch_.reset();
    registration_.reset();
    std::lock_guard lock(mutex_);
    socket_.close();
}

EventLoop& MacOSFrontendIPC::loop() { return loop_ != nullptr ? *loop_ : EventLoop::instance(); }

LogLimiter::TimePoint MacOSFrontendIPC::now() const {
    return loop_ != nullptr ? loop_->now() : EventLoop::instance().now();
}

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
        watching_ = EventLoop::kRead;
    }
    registration_ = loop.addFileDescriptor(fd, EventLoop::kRead,
                                           [this](int, unsigned events) { read(events); });
}

void MacOSFrontendIPC::close() {
    next_batch_.reset();
    registration_.reset();
    // The start of a line that will never end; it may hold a PIN.
    resetReceiveBuffer();
    std::lock_guard lock(mutex_);
    socket_.close();
    queue_.clear();
    queue_position_ = 0;
    watching_ = 0;
    reading_ = true;
    gone_ = false;
}

bool MacOSFrontendIPC::connected() const {
    std::lock_guard lock(mutex_);
    return socket_.valid();
}

std::size_t MacOSFrontendIPC::queuedBytes() const {
    std::lock_guard lock(mutex_);
    return queue_.size() - queue_position_;
}

void MacOSFrontendIPC::send(std::string_view line) {
    static const char kLineFeed = '\n';
    // One line at a time under the lock, and what the socket does not take now waits in the
    // queue behind the lines before it, so that lines from several threads never mix.
    std::lock_guard lock(mutex_);
    if (!socket_.valid()) {
        QD_LOG(Log::Debug, "Error: {}", Socket::errorString(EBADF));
        return;
    }
    if (gone_) {
        return;
    }
    flushLocked();
    const std::size_t queued = queue_.size() - queue_position_;
    std::size_t written = 0;
    if (queued == 0) {
        iovec pieces[2] = {
            {const_cast<char*>(line.data()), line.size()},
            {const_cast<char*>(&kLineFeed), 1},
        };
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = 2;
        ssize_t n;
        do {
            n = ::sendmsg(socket_.fd(), &message, kSendFlags | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            QD_LOG(Log::Debug, "Error: {}", Socket::errorString(errno));
            return;
        }
        written = n < 0 ? 0 : static_cast<std::size_t>(n);
    }
    const std::size_t total = line.size() + 1;
    if (written == total) {
        return;
    }
    if (queued + total - written > kMaxQueuedBytes) {
        // The app has stopped reading; waiting for it would hold up whatever sends next, and
        // queueing without end would hold the memory.
        QD_LOG(Log::Error, "FrontendIPC: The app has left {} bytes unread; treating it as gone",
               queued + total - written);
        gone_ = true;
        queue_.clear();
        queue_position_ = 0;
        updateWatchLocked();
        loop().exit();
        return;
    }
    if (written < line.size()) {
        queue_.append(line.substr(written));
    }
    queue_.push_back(kLineFeed);
    updateWatchLocked();
}

void MacOSFrontendIPC::flushLocked() {
    while (queue_position_ < queue_.size()) {
        const ssize_t n = ::send(socket_.fd(), queue_.data() + queue_position_,
                                 queue_.size() - queue_position_, kSendFlags | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                QD_LOG(Log::Debug, "Error: {}", Socket::errorString(errno));
                queue_.clear();
                queue_position_ = 0;
            }
            break;
        }
        queue_position_ += static_cast<std::size_t>(n);
    }
    if (queue_position_ == queue_.size()) {
        queue_.clear();
        queue_position_ = 0;
    } else if (queue_position_ >= queue_.size() / 2) {
        queue_.erase(0, queue_position_);
        queue_position_ = 0;
    }
    updateWatchLocked();
}

void MacOSFrontendIPC::updateWatchLocked() {
    unsigned flags = 0;
    if (!gone_) {
        flags |= reading_ ? EventLoop::kRead : 0;
        flags |= queue_position_ < queue_.size() ? EventLoop::kWrite : 0;
    }
    if (flags != watching_ && socket_.valid()) {
        watching_ = flags;
        loop().modifyFileDescriptor(socket_.fd(), flags);
    }
}

void MacOSFrontendIPC::read(unsigned events) {
    int fd;
    {
        std::lock_guard lock(mutex_);
        if ((events & EventLoop::kWrite) != 0 && socket_.valid() && !gone_) {
            flushLocked();
        }
        if (gone_ || !reading_ || (events & (EventLoop::kRead | EventLoop::kError)) == 0) {
            return;
        }
        fd = socket_.fd();
    }
    char buffer[kReadSize];
    ssize_t n;
    do {
        n = ::recv(fd, buffer, sizeof(buffer), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // The app has gone: stop watching the connection, which stays open until close(), and
        // end the loop. A line it left unfinished will not end; it may hold a PIN. (No complete
        // line waits here: the connection is not read while one does.)
        registration_.reset();
        resetReceiveBuffer();
        loop().exit();
        return;
    }
    appendReceivedData(std::string_view(buffer, static_cast<std::size_t>(n)));
    // The bytes may hold a PIN or a password; the receive buffer holds them now, and wipes them.
    detail::secureZero(buffer, static_cast<std::size_t>(n));
    handleBatch();
}

void MacOSFrontendIPC::handleBatch() {
    const bool more = handleReceivedLines(kLinesPerBatch);
    {
        std::lock_guard lock(mutex_);
        reading_ = !more;
        updateWatchLocked();
    }
    if (more) {
        // The rest waits for the loop's next pass, after its timers and other descriptors; the
        // socket is not read meanwhile, so what waits here stays small.
        next_batch_ = loop().postEvent([this] { handleBatch(); });
    }
}

}  // namespace QD
