#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

TEST(ReadRing, UnusableSizesGiveNoRing) {
    EXPECT_EQ(ReadRing::open(0, 0, 2048), nullptr);
    EXPECT_EQ(ReadRing::open(0, 6, 2048), nullptr);  // not a power of two
    EXPECT_EQ(ReadRing::open(0, 65536, 2048), nullptr);
    EXPECT_EQ(ReadRing::open(0, 4, 0), nullptr);
}

}  // namespace
