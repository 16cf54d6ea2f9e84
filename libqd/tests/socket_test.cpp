/*
 * Checks a wrapper that owns a socket descriptor, mostly by asking the kernel about the raw
 * number. Moves, scope exit and a failed creation are followed through fcntl, and a connected pair
 * through real sends and receives.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "qd/socket.h"

namespace {

// F_GETFD fails on a closed number, but succeeds again once another descriptor has taken that
// number.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Socket, OwnershipAndCloseOnExec) {
    // Kept outside the block so that the number can still be probed after its owner is gone.
    int fd;
    {
        QD::Socket socket(AF_INET, SOCK_DGRAM, 0);
        fd = socket.fd();
        ASSERT_NE(fd, -1);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        QD::Socket other(AF_INET, SOCK_DGRAM, 0);
        const int otherFd = other.fd();
        other = std::move(socket);  // closes otherFd
        EXPECT_FALSE(isOpen(otherFd));
        EXPECT_EQ(socket.fd(), -1);
        EXPECT_EQ(other.fd(), fd);
    }
    EXPECT_FALSE(isOpen(fd));

    // An unknown address family leaves -1 and throws nothing.
    QD::Socket failed(-12345, SOCK_DGRAM, 0);
    EXPECT_EQ(failed.fd(), -1);
}

TEST(Socket, PairIsConnectedAndWritesToAClosedPeerGiveEpipe) {
    auto [a, b] = QD::Socket::socketPair(SOCK_STREAM);
    ASSERT_TRUE(a.valid() && b.valid());
    EXPECT_EQ(fcntl(a.fd(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(::send(a.fd(), "x", 1, QD::kSendFlags), 1);
    char c = 0;
    ASSERT_EQ(::recv(b.fd(), &c, 1, 0), 1);
    EXPECT_EQ(c, 'x');
    b.close();
    // Without SIGPIPE handling this would kill the test binary.
    ssize_t sent = ::send(a.fd(), "y", 1, QD::kSendFlags);
    if (sent == 1) {
        sent = ::send(a.fd(), "y", 1, QD::kSendFlags);
    }
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(Socket, ErrorString) {
    EXPECT_EQ(QD::Socket::errorString(ECONNREFUSED), std::strerror(ECONNREFUSED));
    EXPECT_FALSE(QD::Socket::errorString(99999).empty());
}

}  // namespace
