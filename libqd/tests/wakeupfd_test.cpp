#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "qd/wakeupfd.h"

namespace {

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(WakeupFD, WakeAndDrain) {
    QD::WakeupFD wakeup;
    EXPECT_FALSE(readable(wakeup.readFd()));
    wakeup.wake();
    wakeup.wake();
    ASSERT_TRUE(readable(wakeup.readFd()));
    std::uint64_t value = 0;
    ASSERT_EQ(::read(wakeup.readFd(), &value, sizeof(value)), 8);
    EXPECT_EQ(value, 1u);
    wakeup.drain();
    EXPECT_FALSE(readable(wakeup.readFd()));
}

TEST(WakeupFD, BothEndsAreNonBlockingAndCloseOnExec) {
    QD::WakeupFD wakeup;
    for (int fd : {wakeup.readFd(), wakeup.writeFd()}) {
        EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    // Draining an empty pipe returns at once.
    wakeup.drain();
}

TEST(WakeupFD, AFullPipeNeitherBlocksNorLosesTheWakeUp) {
    QD::WakeupFD wakeup;
    const int capacity = ::fcntl(wakeup.writeFd(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    for (int i = 0; i < capacity / 8 + 100; ++i) {
        wakeup.wake();
    }
    EXPECT_TRUE(readable(wakeup.readFd()));
    wakeup.drain();
    EXPECT_FALSE(readable(wakeup.readFd()));
    wakeup.wake();
    EXPECT_TRUE(readable(wakeup.readFd()));
}

TEST(WakeupFD, MovesOwnershipAndClosesBothEnds) {
    int read_fd;
    int write_fd;
    {
        QD::WakeupFD first;
        read_fd = first.readFd();
        write_fd = first.writeFd();
        QD::WakeupFD second(std::move(first));
        EXPECT_EQ(first.readFd(), -1);
        EXPECT_EQ(first.writeFd(), -1);
        EXPECT_EQ(second.readFd(), read_fd);
        QD::WakeupFD third;
        const int replaced = third.readFd();
        third = std::move(second);
        EXPECT_FALSE(isOpen(replaced));
        EXPECT_EQ(third.writeFd(), write_fd);
        third.wake();
        EXPECT_TRUE(readable(read_fd));
    }
    EXPECT_FALSE(isOpen(read_fd));
    EXPECT_FALSE(isOpen(write_fd));
}

}  // namespace
