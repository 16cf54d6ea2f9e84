#pragma once

#include <sys/socket.h>

#include <string>
#include <utility>

namespace QD {

// The owner of one socket descriptor (-1 for none). Writing to a closed connection never raises
// SIGPIPE: SO_NOSIGPIPE where the system has it; elsewhere the process ignores SIGPIPE
// (ignoreSigPipe) and sends pass MSG_NOSIGNAL.
class Socket {
public:
    Socket() noexcept = default;
    // Adopts `fd`.
    explicit Socket(int fd);
    // Makes a close-on-exec socket; holds -1 when the system call fails (nothing is thrown).
    Socket(int domain, int type, int protocol);

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    ~Socket();

    int fd() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ != -1; }
    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }
    void close() noexcept;

    // Throws std::runtime_error "StreamSocket: failed to set SO_NOSIGPIPE: {}" on failure.
    void setNoSigPipe();

    static std::string errorString(int errnum);
    // A connected AF_UNIX pair; throws std::runtime_error "Failed to create socket pair".
    static std::pair<Socket, Socket> socketPair(int type);

    // Ignores SIGPIPE for the whole process.
    static void ignoreSigPipe();

private:
    int fd_ = -1;
};

// Flags every send on a socket passes so that a closed peer gives EPIPE instead of a signal.
#ifdef MSG_NOSIGNAL
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;
#endif

}  // namespace QD
