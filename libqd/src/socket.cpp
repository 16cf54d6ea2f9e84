/*
 * Owns one descriptor, with -1 as the empty state that closing and moving away both leave behind.
 * Where the platform has SO_NOSIGPIPE, descriptors get it on being wrapped, so that writing to a
 * closed peer gives an error and no signal; ignoreSigPipe has the same effect for the whole
 * process.
 */
#include "qd/socket.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace QD {

Socket::Socket(int fd) : fd_(fd) { setNoSigPipe(); }

Socket::Socket(int domain, int type, int protocol) : fd_(::socket(domain, type, protocol)) {
    if (fd_ != -1) {
        ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
        setNoSigPipe();
    }
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() { close(); }

void Socket::close() noexcept {
    if (fd_ != -1) {
        ::close(fd_);
        fd_ = -1;
    }
}

void Socket::setNoSigPipe() {
    if (fd_ == -1) {
        return;
    }
#ifdef SO_NOSIGPIPE
    int one = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one)) != 0) {
        throw std::runtime_error(
            fmt::format("StreamSocket: failed to set SO_NOSIGPIPE: {}", errorString(errno)));
    }
#endif
}

std::string Socket::errorString(int errnum) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = ::strerror_r(errnum, buffer, sizeof(buffer));
    if (text == nullptr || *text == '\0') {
        return fmt::format("Unknown error {}", errnum);
    }
    return text;
}

std::pair<Socket, Socket> Socket::socketPair(int type) {
    int fds[2];
    if (::socketpair(AF_UNIX, type, 0, fds) != 0) {
        throw std::runtime_error("Failed to create socket pair");
    }
    // Both descriptors have an owner before setNoSigPipe, which may throw, so unwinding closes the
    // two of them.
    Socket first;
    first.fd_ = fds[0];
    Socket second;
    second.fd_ = fds[1];
    first.setNoSigPipe();
    second.setNoSigPipe();
    return {std::move(first), std::move(second)};
}

void Socket::ignoreSigPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace QD
