#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "multishotreads.h"

#include "platform/readring.h"

namespace {

using QD::Platform::ReadRing;

// Packets through a packet socket pair: the ring reads one end, the test writes the other.
class ReadRingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends_), 0); }
    void TearDown() override {
        ::close(ends_[0]);
        ::close(ends_[1]);
    }

    void write(const std::string& packet) {
        ASSERT_EQ(::send(ends_[1], packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    }

    // Takes the reads that wait, waiting up to 5 s for the first: each packet's text, or
    // "error N" for a read that ended with error N; gives every buffer back.
    std::vector<std::string> take(ReadRing& ring, std::size_t atMost = 1000) {
        std::vector<std::string> out;
        pollfd p{ring.fd(), POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) {
            return out;
        }
        while (out.size() < atMost) {
            auto read = ring.next();
            if (!read) {
                break;
            }
            if (read->data == nullptr) {
                out.push_back("error " + std::to_string(-read->result));
                continue;
            }
            out.emplace_back(reinterpret_cast<const char*>(read->data), static_cast<std::size_t>(read->result));
            ring.giveBack(read->buffer);
        }
        return out;
    }

    int ends_[2] = {-1, -1};
};

TEST_F(ReadRingTest, EveryPacketIsReadOnceAndInOrder) {
    if (!QD::Testing::kernelOffersMultishotReads()) {
        GTEST_SKIP() << "this kernel offers no multishot reads into provided buffers";
    }
    auto ring = ReadRing::open(ends_[0], 16, 2048);
    ASSERT_NE(ring, nullptr) << "this kernel offers no multishot reads";
    ASSERT_TRUE(ring->rearm());
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i) {
        sent.push_back("packet " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), 'x'));
    }
    std::vector<std::string> seen;
    // Written in bursts of 10, taken as they come; each buffer goes back before the next burst.
    for (std::size_t i = 0; i < sent.size(); i += 10) {
        for (std::size_t k = i; k < i + 10; ++k) {
            write(sent[k]);
        }
        while (seen.size() < i + 10) {
            const auto got = take(*ring);
            ASSERT_FALSE(got.empty()) << "stalled after " << seen.size();
            seen.insert(seen.end(), got.begin(), got.end());
            ASSERT_TRUE(ring->rearm());
        }
    }
    EXPECT_EQ(seen, sent);
    // Nothing more waits.
    pollfd p{ring->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 100), 0);
    EXPECT_FALSE(ring->next());
}

// With every buffer taken the kernel stops reading and says so; once buffers are back (in any
// order), rearming reads the rest, none lost or twice.
TEST_F(ReadRingTest, ReadingStopsWhileNoBufferIsFreeAndRearmingGoesOn) {
    if (!QD::Testing::kernelOffersMultishotReads()) {
        GTEST_SKIP() << "this kernel offers no multishot reads into provided buffers";
    }
    auto ring = ReadRing::open(ends_[0], 4, 64);
    ASSERT_NE(ring, nullptr);
    ASSERT_TRUE(ring->rearm());
    for (int i = 0; i < 10; ++i) {
        write("p" + std::to_string(i));
    }
    std::vector<std::uint16_t> held;
    std::vector<std::string> seen;
    pollfd p{ring->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    bool stopped = false;
    while (auto read = ring->next()) {
        if (read->data == nullptr) {
            EXPECT_EQ(read->result, -ENOBUFS);
            stopped = true;
            continue;
        }
        seen.emplace_back(reinterpret_cast<const char*>(read->data), static_cast<std::size_t>(read->result));
        held.push_back(read->buffer);
    }
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_TRUE(stopped);
    // Given back in another order than taken: each read names the buffer it went into.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        ring->giveBack(*it);
    }
    ASSERT_TRUE(ring->rearm());
    while (seen.size() < 10) {
        const auto got = take(*ring);
        ASSERT_FALSE(got.empty()) << "stalled after " << seen.size();
        for (const std::string& s : got) {
            if (s.rfind("error", 0) != 0) {
                seen.push_back(s);
            }
        }
        ASSERT_TRUE(ring->rearm());
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
        expected.push_back("p" + std::to_string(i));
    }
    EXPECT_EQ(seen, expected);
}

// Where the system refuses io_uring (a seccomp filter, io_uring switched off), or refuses the
// ring's set-up half way, there is no ring and nothing is left behind. Run in a child that
// refuses the call with EPERM to itself only.
TEST(ReadRing, RefusedIoUringGivesNoRing) {
    const struct {
        const char* refused;
        long syscall;
    } cases[] = {
        {"io_uring_setup", __NR_io_uring_setup},
        {"io_uring_register", __NR_io_uring_register},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(c.syscall), 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
                ::_exit(2);
            }
            ::_exit(ReadRing::open(ends[0], 16, 2048) == nullptr ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a ring was opened, 2: no seccomp filter";
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

TEST(ReadRing, UnusableSizesGiveNoRing) {
    EXPECT_EQ(ReadRing::open(0, 0, 2048), nullptr);
    EXPECT_EQ(ReadRing::open(0, 6, 2048), nullptr);  // not a power of two
    EXPECT_EQ(ReadRing::open(0, 65536, 2048), nullptr);
    EXPECT_EQ(ReadRing::open(0, 4, 0), nullptr);
}

}  // namespace
