#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/lwiptestkit.h"
#include "qd/socket.h"
#include "tindrel/engine/lwipinterface.h"
#include "tindrel/engine/lwiptcpconnection.h"

namespace QD {
namespace {

using namespace std::chrono_literals;
using TestKit::kWait;

const IPv6Address kControl{"fc11:2233:4455:6677:8899:aabb:ccdd:eeff"};

// What the connection's callback was given.
struct Outcome {
    int calls = 0;
    bool on_loop_thread = true;
    std::optional<Socket> socket;
};

// A server inside the stack on the control address: traffic between it and the connection is
// looped back inside the interface, so nothing leaves the process.
class LWIPTCPConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        iface_ = std::make_unique<LWIPInterface>();
        iface_->addIPv6Address(kControl);
        port_ = next_port_++;
        server_ = std::make_unique<TestKit::LWIPTestServer>(kControl, port_);
    }
    void TearDown() override {
        connection_.reset();
        server_.reset();
        TestKit::runLoopFor(20ms);
        iface_.reset();
    }

    void connect(LWIPTCPConnection::Address address, std::uint16_t port) {
        connection_ = std::make_unique<LWIPTCPConnection>(
            address, port, [this, loop_thread = std::this_thread::get_id()](std::optional<Socket> s) {
                ++outcome_.calls;
                outcome_.on_loop_thread = outcome_.on_loop_thread && std::this_thread::get_id() == loop_thread;
                outcome_.socket = std::move(s);
            });
    }

    // Connects to the server and waits for the user's end.
    int open() {
        connect(kControl, port_);
        EXPECT_TRUE(TestKit::runLoopUntil([&] { return outcome_.calls > 0; }));
        EXPECT_TRUE(outcome_.socket.has_value());
        EXPECT_TRUE(server_->waitFor([](const auto& s) { return s.accepted; }));
        return outcome_.socket ? outcome_.socket->fd() : -1;
    }

    // Runs the event loop while `work` runs on a thread of its own; returns its result.
    bool whileLoopRuns(const std::function<bool()>& work) {
        std::atomic<bool> done{false};
        bool result = false;
        std::thread worker([&] {
            result = work();
            done = true;
        });
        TestKit::runLoopUntil([&] { return done.load(); }, kWait + 5s);
        worker.join();
        return result;
    }

    static inline std::uint16_t next_port_ = 9000;
    std::unique_ptr<LWIPInterface> iface_;
    std::unique_ptr<TestKit::LWIPTestServer> server_;
    std::uint16_t port_ = 0;
    Outcome outcome_;
    std::unique_ptr<LWIPTCPConnection> connection_;
};

TEST_F(LWIPTCPConnectionTest, ConnectFailuresReachTheCallbackOnceOnTheEventLoop) {
    struct Case {
        const char* what;
        LWIPTCPConnection::Address address;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"refused by the peer", kControl, static_cast<std::uint16_t>(port_ + 5000)},
        {"no route to an IPv6 address", IPv6Address{"fd00::1"}, 9000},
        {"no route to an IPv4 address", IPv4Address{"192.0.2.1"}, 9000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        outcome_ = Outcome{};
        connect(c.address, c.port);
        ASSERT_TRUE(TestKit::runLoopUntil([&] { return outcome_.calls > 0; }));
        TestKit::runLoopFor(50ms);
        EXPECT_EQ(outcome_.calls, 1);
        EXPECT_TRUE(outcome_.on_loop_thread);
        EXPECT_FALSE(outcome_.socket.has_value());
        connection_.reset();
    }
}

TEST_F(LWIPTCPConnectionTest, LargeTransfersArriveIntactAndInOrderBothWays) {
    // Both more than the stack's send buffer (1,249,280 bytes) and its receive window.
    const std::string up = TestKit::pattern(1'500'000, 10);
    const std::string down = TestKit::pattern(1'400'000, 11);
    const int fd = open();
    ASSERT_GE(fd, 0);
    server_->send(down, true);

    std::string received;
    const bool ok = whileLoopRuns([&] {
        std::thread reader([&] { TestKit::readToEnd(fd, received); });
        const bool written = TestKit::writeAll(fd, up) && ::shutdown(fd, SHUT_WR) == 0;
        reader.join();
        return written;
    });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(TestKit::runLoopUntil([&] { return server_->state().received_eof; }));
    EXPECT_EQ(server_->received(), up);
    EXPECT_EQ(received, down);
    EXPECT_FALSE(server_->state().errored);
}

TEST_F(LWIPTCPConnectionTest, SlowReaderHoldsTheSenderBackAndLosesNothing) {
    const std::string down = TestKit::pattern(6'000'000, 12);
    const int fd = open();
    ASSERT_GE(fd, 0);
    server_->send(down, true);

    // Nobody reads: the local socket fills, the rest waits in the connection, the window closes
    // and the server is held back.
    TestKit::runLoopFor(300ms);
    const auto held = server_->state();
    EXPECT_FALSE(held.all_sent);
    EXPECT_GT(held.unacknowledged, 6'000'000u - 1'048'576u - 1'000'000u);

    // A slow reader: it pauses, then empties the socket at once, so the connection refills it
    // (and reopens the window) by far more than 65,535 bytes at a time.
    std::string received;
    EXPECT_TRUE(whileLoopRuns([&] { return TestKit::readToEnd(fd, received, kWait, 1 << 20, 2ms); }));
    EXPECT_EQ(received.size(), down.size());
    EXPECT_TRUE(received == down);
    // Everything read was acknowledged to the stack: the window is whole again.
    EXPECT_TRUE(TestKit::runLoopUntil([&] { return server_->peerWindow() + 8192 >= TCP_WND; }, 5s))
        << server_->peerWindow();
}

TEST_F(LWIPTCPConnectionTest, UserHalfCloseSendsFinAndKeepsReceiving) {
    const int fd = open();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(TestKit::writeAll(fd, "request"));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    ASSERT_TRUE(TestKit::runLoopUntil([&] { return server_->state().received_eof; }));
    EXPECT_EQ(server_->received(), "request");

    const std::string reply = TestKit::pattern(300'000, 13);
    server_->send(reply, true);
    std::string received;
    EXPECT_TRUE(whileLoopRuns([&] { return TestKit::readToEnd(fd, received); }));
    EXPECT_TRUE(received == reply);

    // Both directions are done: closing the user's end closes the connection in order.
    outcome_.socket.reset();
    TestKit::runLoopFor(100ms);
    EXPECT_FALSE(server_->state().errored);
}

TEST_F(LWIPTCPConnectionTest, PeerEndOfStreamComesAfterEverythingQueued) {
    // More than the local socket holds, so the rest waits in the connection when the FIN comes.
    const std::string down = TestKit::pattern(900'000, 14);
    const int fd = open();
    ASSERT_GE(fd, 0);
    server_->send(down, true);
    ASSERT_TRUE(TestKit::runLoopUntil([&] { return server_->finAcknowledged(); }));

    std::string received;
    EXPECT_TRUE(whileLoopRuns([&] { return TestKit::readToEnd(fd, received); }));
    EXPECT_EQ(received.size(), down.size());
    EXPECT_TRUE(received == down);

    // The user can still send after the peer's end of stream.
    ASSERT_TRUE(TestKit::writeAll(fd, "late words"));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    EXPECT_TRUE(TestKit::runLoopUntil([&] { return server_->state().received_eof; }));
    EXPECT_EQ(server_->received(), "late words");
}

TEST_F(LWIPTCPConnectionTest, DestroyingAnOpenConnectionResetsIt) {
    const int fd = open();
    ASSERT_GE(fd, 0);
    connection_.reset();
    EXPECT_TRUE(server_->waitFor([](const auto& s) { return s.errored; }));
    EXPECT_EQ(server_->state().error, ERR_RST);
    std::string rest;
    EXPECT_TRUE(TestKit::readToEnd(fd, rest, 1s));  // the user's end reads end of stream
    EXPECT_TRUE(rest.empty());
}

TEST_F(LWIPTCPConnectionTest, DestroyingBeforeTheHandOverCancelsIt) {
    connect(kControl, port_);
    // The server accepts only after the connection's own connected callback: the hand-over is
    // posted and the loop has not run it.
    ASSERT_TRUE(server_->waitFor([](const auto& s) { return s.accepted; }));
    connection_.reset();
    TestKit::runLoopFor(100ms);
    EXPECT_EQ(outcome_.calls, 0);
    EXPECT_TRUE(server_->waitFor([](const auto& s) { return s.errored; }));
    EXPECT_EQ(server_->state().error, ERR_RST);
}

TEST_F(LWIPTCPConnectionTest, ResetBeforeTheHandOverIsReportedAsFailure) {
    connect(kControl, port_);
    ASSERT_TRUE(server_->waitFor([](const auto& s) { return s.accepted; }));
    server_->abort();
    TestKit::passStackThread();  // the reset is looped back and handled there
    ASSERT_TRUE(TestKit::runLoopUntil([&] { return outcome_.calls > 0; }));
    TestKit::runLoopFor(50ms);
    EXPECT_EQ(outcome_.calls, 1);
    EXPECT_FALSE(outcome_.socket.has_value());
}

TEST_F(LWIPTCPConnectionTest, ResetAfterTheHandOverEndsTheUserStream) {
    const int fd = open();
    ASSERT_GE(fd, 0);
    server_->send("last words");
    ASSERT_TRUE(server_->waitFor([](const auto& s) { return s.unacknowledged == 0; }));
    TestKit::runLoopFor(20ms);
    server_->abort();
    std::string received;
    EXPECT_TRUE(whileLoopRuns([&] { return TestKit::readToEnd(fd, received); }));
    EXPECT_EQ(received, "last words");
}

TEST_F(LWIPTCPConnectionTest, UserClosingItsEndClosesTheConnection) {
    const int fd = open();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(TestKit::writeAll(fd, "bye"));
    outcome_.socket.reset();
    EXPECT_TRUE(TestKit::runLoopUntil([&] { return server_->state().received_eof; }));
    EXPECT_EQ(server_->received(), "bye");
    // The stack owns the closing connection now: destroying ours resets nothing.
    TestKit::runLoopFor(50ms);
    connection_.reset();
    TestKit::passStackThread();
    EXPECT_FALSE(server_->state().errored);
}

TEST_F(LWIPTCPConnectionTest, UserClosingWithBytesStillInTheSocketLosesNothing) {
    const int fd = open();
    ASSERT_GE(fd, 0);
    // The peer does not read: the stack's send space runs out, the user fills the local socket
    // too, then closes its end while its last bytes still wait there.
    server_->setReading(false);
    const std::string up = TestKit::pattern(4'000'000, 16);
    std::size_t written = 0;
    std::atomic<bool> closed{false};
    // A pause in draining counts as "full" only past the peer's receive window: on a busy machine
    // the loop can fall behind the writer long before the stack runs out of room.
    constexpr std::size_t kBeyondTheWindow = (1u << 20) + (64u << 10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::thread writer([&] {
        while (written < up.size()) {
            const ssize_t n = ::send(fd, up.data() + written, up.size() - written, MSG_DONTWAIT | kSendFlags);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            pollfd p{fd, POLLOUT, 0};
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                break;
            }
            if (::poll(&p, 1, 300) == 0 &&
                (written > kBeyondTheWindow || std::chrono::steady_clock::now() > deadline)) {
                break;  // full, and nobody drains it
            }
        }
        outcome_.socket.reset();
        closed = true;
    });
    ASSERT_TRUE(TestKit::runLoopUntil([&] { return closed.load(); }));
    writer.join();
    TestKit::runLoopFor(100ms);  // the hang-up is seen while the stack has no room
    EXPECT_LT(server_->state().received_bytes, written);
    server_->setReading(true);
    EXPECT_TRUE(TestKit::runLoopUntil([&] { return server_->state().received_eof; }));
    EXPECT_EQ(server_->received().size(), written);
    EXPECT_TRUE(server_->received() == up.substr(0, written));
}

TEST_F(LWIPTCPConnectionTest, UserClosingWhileDataArrivesClosesTheConnection) {
    const int fd = open();
    ASSERT_GE(fd, 0);
    server_->send(TestKit::pattern(3'000'000, 15));
    TestKit::runLoopFor(100ms);
    char some[100];
    ASSERT_GT(::recv(fd, some, sizeof(some), 0), 0);
    outcome_.socket.reset();
    // Writes to the closed end fail: the connection ends (the peer sees its end).
    EXPECT_TRUE(TestKit::runLoopUntil([&] {
        const auto s = server_->state();
        return s.errored || s.received_eof;
    }));
    TestKit::runLoopFor(50ms);
    connection_.reset();
    TestKit::passStackThread();
}

}  // namespace
}  // namespace QD
