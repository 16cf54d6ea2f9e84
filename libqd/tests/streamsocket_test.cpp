/*
 * Drives a stream socket through its whole life on an event loop, against real loopback servers,
 * over plain TCP and TLS. A test builds a socket, runs the loop until the connected callback
 * reports, then sends, receives or closes and checks which callbacks ran and how often. Server
 * handlers block in their own thread, so what they share with the test is atomic or guarded by a
 * mutex. The loop's timeouts follow a manual clock and expire when a test advances it. The later
 * fixture repeats this with names that go through a test DNS server.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qd/eventloop.h"
#include "qd/socket.h"
#include "qd/sslcontext.h"
#include "qd/streamsocket.h"
#include "testcerts.h"
#include "testdnsserver.h"
#include "manualclock.h"
#include "testloop.h"
#include "testserver.h"

namespace {

using namespace std::chrono_literals;
using QD::StreamSocket;
using QD::Test::CertificateAuthority;
using QD::Test::Credential;
using QD::Test::PeerConnection;
using QD::Test::runFor;
using QD::Test::runUntil;
using QD::Test::TestServer;
using ::testing::ElementsAre;

// Bytes that tell their position apart.
std::string pattern(std::size_t size, std::size_t seed = 0) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Steps of 7 through 26 letters visit every letter before repeating, as the two share no
        // factor. With seed 0 the text starts "ahovc"; seed 1 starts "bipwd", so blocks with
        // different small seeds cannot be swapped unnoticed.
        data[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    }
    return data;
}

// Larger than the kernel's send and receive buffers of a loopback connection together, and than
// the default send queue limit: the tests that queue it raise the limit.
constexpr std::size_t kBig = 16u << 20;

// The outcome that a connected callback reports.
struct Outcome {
    // A count and not a flag, so that a second report is noticed as well.
    int calls = 0;
    std::optional<std::string> error;
    bool succeeded() const { return calls == 1 && !error; }
};

// A port on 127.0.0.1 where nothing listens: bound without listening for as long as it lives, so
// that no other socket takes the number meanwhile; a connection to it is refused.
class ClosedPort {
public:
    ClosedPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The port in the address is still zero, so bind lets the kernel choose a free one.
        // getsockname then writes the chosen number back into the same structure, which is why it
        // must come second.
        if (::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("ClosedPort: no port");
        }
        port_ = ntohs(address.sin_port);
    }
    std::uint16_t port() const { return port_; }

private:
    // Holding the bound descriptor is what reserves the number; closing it earlier would let
    // another socket listen there.
    QD::Socket socket_;
    std::uint16_t port_ = 0;
};

// Fixture for tests that need no DNS server: the host names are entered in the loop's own table
// and lead to loopback.
class StreamSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"server.test", "other.test", "a.wild.test", "ab.wild.test"}) {
            loop_.asyncDNS().addHost(name, QD::IPv4Address("127.0.0.1"));
        }
        // The context was made without default roots, so the test root is its single anchor and
        // certificates from other authorities must fail.
        trusting_->addRootCertificate(ca_.certificatePem());
    }

    // The callback keeps a reference to the outcome, so the outcome has to outlive the socket. The
    // tests declare it first for that reason.
    std::unique_ptr<StreamSocket> connect(const std::string& host, std::uint16_t port,
                                          std::shared_ptr<QD::SSLContext> context,
                                          Outcome& outcome,
                                          std::chrono::milliseconds timeout = 10000ms,
                                          std::string bindAddress = "") {
        auto socket = std::make_unique<StreamSocket>(
            loop_, host, port,
            [&outcome](std::optional<std::string> error) {
                ++outcome.calls;
                outcome.error = std::move(error);
            },
            timeout, std::move(context), std::move(bindAddress));
        // Never before the constructor has returned.
        EXPECT_EQ(outcome.calls, 0);
        return socket;
    }

    // Returns on a failure report as well as on success; the caller has to look at the outcome to
    // tell them apart.
    bool waitFor(const Outcome& outcome) {
        return runUntil(loop_, [&] { return outcome.calls > 0; });
    }

    // Comes before the loop, which is built on it and is destroyed first.
    QD::Test::ManualClock clock_;
    QD::EventLoop loop_{clock_};
    CertificateAuthority ca_{"Test Root"};
    Credential serverCredential_ = ca_.issue("server", {"server.test"});
    std::shared_ptr<QD::SSLContext> trusting_ = std::make_shared<QD::SSLContext>(false);
};

// Plain TCP or TLS.
class StreamSocketModeTest : public StreamSocketTest, public ::testing::WithParamInterface<bool> {
protected:
    bool tls() const { return GetParam(); }
    TestServer::Options serverOptions() const {
        TestServer::Options options;
        if (tls()) {
            options.tls = serverCredential_;
        }
        return options;
    }
    // A null context is what selects plain TCP.
    std::shared_ptr<QD::SSLContext> context() const { return tls() ? trusting_ : nullptr; }
};

INSTANTIATE_TEST_SUITE_P(Modes, StreamSocketModeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

TEST_P(StreamSocketModeTest, ConnectsAndExchanges) {
    std::mutex mutex;
    std::string received;
    std::string serverName;
    TestServer server(
        [&](PeerConnection& peer) {
            // The order makes the exchange deterministic: "world" is written only after "hello"
            // has arrived, and the last read collects whatever follows until the client goes away.
            std::string data = peer.readExactly(5);
            peer.write("world");
            data += peer.readUntilClosed();
            std::lock_guard lock(mutex);
            received = data;
            serverName = peer.serverName();
        },
        serverOptions());

    Outcome outcome;
    auto socket = connect("server.test", server.port(), context(), outcome);
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_TRUE(outcome.succeeded()) << outcome.error.value_or("");

    std::string echoed;
    socket->recv_callback_ = [&](void* data, std::size_t length) {
        echoed.append(static_cast<const char*>(data), length);
    };
    int closes = 0;
    socket->close_callback_ = [&] { ++closes; };

    // An idle socket writes at once: the completion has run when send returns.
    bool sent = false;
    EXPECT_TRUE(socket->send("hello", 5, [&] { sent = true; }));
    EXPECT_TRUE(sent);
    bool empty = false;
    // An empty send on an idle socket has nothing to wait for, yet its completion must still run.
    EXPECT_TRUE(socket->send("", 0, [&] { empty = true; }));
    EXPECT_TRUE(empty);

    // Reception starts switched off, so the callback could be installed above without losing data
    // that came early.
    socket->setRecvEnabled(true);
    ASSERT_TRUE(runUntil(loop_, [&] { return echoed.size() >= 5; }));
    EXPECT_EQ(echoed, "world");
    EXPECT_TRUE(socket->send("!", 1));
    // Destroying the socket ends the connection and with it the handler's last read. The "!" sent
    // just before must not be lost by that.
    socket.reset();
    ASSERT_TRUE(server.waitServed(1));
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, "hello!");
    // The name comes from the TLS handshake, so a plain connection has none to show.
    EXPECT_EQ(serverName, tls() ? "server.test" : "");
    // The close callback tells of the peer's close or of a failure, not of the owner destroying
    // the socket.
    EXPECT_EQ(closes, 0);
}

TEST_P(StreamSocketModeTest, SlowReaderGetsEveryQueuedByteWithCompletionsInOrder) {
    std::atomic<bool> startReading{false};
    std::mutex mutex;
    std::string received;
    // More than the kernel buffers of both ends hold, so that the first send cannot finish at once.
    const std::vector<std::size_t> sizes = {kBig, 1000, 0, 3000, 5000};
    // Comes to 16777216 + 1000 + 0 + 3000 + 5000 = 16786216 bytes. The server must know it
    // beforehand, because it reads exactly that many.
    std::size_t total = 0;
    for (const std::size_t size : sizes) {
        total += size;
    }
    TestServer server(
        [&](PeerConnection& peer) {
            peer.waitUntil(startReading);
            std::string data = peer.readExactly(total, 30s);
            std::lock_guard lock(mutex);
            received = std::move(data);
        },
        serverOptions());

    Outcome outcome;
    auto socket = connect("server.test", server.port(), context(), outcome);
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_TRUE(outcome.succeeded()) << outcome.error.value_or("");

    // All of it may wait: the send queue's limit is not what this test is about.
    socket->setSendQueueLimit(2 * total);
    std::vector<int> completions;
    std::string expected;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // This string is gone at the end of the round, long before the peer reads, so the socket
        // has to hold whatever it could not write at once. The index as seed gives each block its
        // own starting letter and shows up blocks sent in the wrong order.
        const std::string data = pattern(sizes[i], i);
        expected += data;
        EXPECT_TRUE(socket->send(data.data(), data.size(), [&completions, i] {
            completions.push_back(static_cast<int>(i));
        }));
    }
    // Gives the loop time in which a completion that comes too early would show.
    runFor(loop_, 50ms);
    // Nothing completes while the peer does not read, not even the empty send behind the rest.
    EXPECT_TRUE(completions.empty());
    startReading = true;
    ASSERT_TRUE(runUntil(loop_, [&] { return completions.size() == sizes.size(); }, 30s));
    EXPECT_THAT(completions, ElementsAre(0, 1, 2, 3, 4));
    ASSERT_TRUE(server.waitServed(1, 30s));
    // The handler fills the string under this lock. The sizes are compared first, and the contents
    // through a plain bool, so that a mismatch does not print megabytes of text.
    std::lock_guard lock(mutex);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

TEST_P(StreamSocketModeTest, APeerThatStopsReadingFailsTheConnectionAtTheQueueLimit) {
    std::atomic<bool> startReading{false};
    TestServer server(
        [&](PeerConnection& peer) {
            peer.waitUntil(startReading, 30s);
            peer.readUntilClosed();
        },
        serverOptions());
    Outcome outcome;
    auto socket = connect("server.test", server.port(), context(), outcome);
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_TRUE(outcome.succeeded()) << outcome.error.value_or("");
    EXPECT_EQ(socket->queuedBytes(), 0u);
    // 1048576 bytes, the room of sixteen chunks of 65536.
    constexpr std::size_t kLimit = 1u << 20;
    socket->setSendQueueLimit(kLimit);
    int closes = 0;
    socket->close_callback_ = [&] { ++closes; };

    // The sender keeps sending, and the loop runs between its sends, while the peer reads
    // nothing: once the kernel's buffers are full the queue grows up to the limit and no
    // further, and the send that would pass it fails the connection.
    const std::string chunk = pattern(64u << 10);
    // Sends that still fit into the kernel's buffers do complete, so the end of the test compares
    // with a snapshot of this count and not with zero.
    int completions = 0;
    std::size_t most = 0;
    std::size_t sends = 0;
    bool refused = false;
    // The bound of 2000 sends, 125 MiB in all, ends the test if the limit is never enforced.
    for (; sends < 2000 && !refused; ++sends) {
        refused = !socket->send(chunk.data(), chunk.size(), [&] { ++completions; });
        // The failing send empties the queue, so the peak has to be recorded as the loop goes;
        // reading the size afterwards would give zero.
        most = std::max(most, socket->queuedBytes());
        if (sends % 16 == 0) {
            auto tick = loop_.addTimer(0, 5, [] { return true; });  // a pass that does not wait
            loop_.step();
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(most, kLimit);
    // A send is refused only when it would pass the limit, so the queue must have come within one
    // chunk of it: above 1048576 - 65536 = 983040 bytes.
    EXPECT_GT(most, kLimit - chunk.size());
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(socket->queuedBytes(), 0u);
    // The send that hits the limit returns false and closes the socket; a later one throws, as on
    // any closed socket.
    EXPECT_THROW(socket->send("x", 1), std::runtime_error);
    // The completions of what was queued never run.
    const int completed = completions;
    // Lets the peer drain what the kernel still holds. That must not bring a dropped completion or
    // a second close.
    startReading = true;
    ASSERT_TRUE(server.waitServed(1, 30s));
    runFor(loop_, 20ms);
    EXPECT_EQ(completions, completed);
    EXPECT_EQ(closes, 1);
}

TEST_P(StreamSocketModeTest, PeerCloseDeliversEveryByteThenOneClose) {
    // Long enough to need many receive callbacks, so the close arrives while data is still waiting
    // to be read. At 8192 bytes a chunk it takes at least 13.
    const std::string payload = pattern(100000);
    TestServer server(
        [&](PeerConnection& peer) {
            peer.write(payload);
            peer.close();
        },
        serverOptions());

    Outcome outcome;
    auto socket = connect("server.test", server.port(), context(), outcome);
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_TRUE(outcome.succeeded()) << outcome.error.value_or("");
    std::string received;
    int closes = 0;
    bool dataAfterClose = false;
    socket->recv_callback_ = [&](void* data, std::size_t length) {
        // Remembers a wrong order even if the byte count is right in the end.
        dataAfterClose = dataAfterClose || closes > 0;
        received.append(static_cast<const char*>(data), length);
    };
    socket->close_callback_ = [&] { ++closes; };
    socket->setRecvEnabled(true);
    ASSERT_TRUE(runUntil(loop_, [&] { return closes > 0; }));
    // Runs on after the first close, so that a repeated one would be counted.
    runFor(loop_, 50ms);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(dataAfterClose);
    EXPECT_TRUE(received == payload) << received.size();
    EXPECT_THROW(socket->send("x", 1), std::runtime_error);
}

TEST_P(StreamSocketModeTest, ClosingDiscardsQueuedCompletions) {
    // Stays false, so the handler never reads and the large send below cannot finish.
    const std::atomic<bool> never{false};
    TestServer server([&](PeerConnection& peer) { peer.waitUntil(never); }, serverOptions());
    Outcome outcome;
    auto socket = connect("server.test", server.port(), context(), outcome);
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_TRUE(outcome.succeeded());
    int completions = 0;
    int closes = 0;
    socket->close_callback_ = [&] { ++closes; };
    socket->setSendQueueLimit(2 * kBig);
    const std::string data = pattern(kBig);
    socket->send(data.data(), data.size(), [&] { ++completions; });
    // Queued behind the unfinished send. Both completions are pending when the socket is closed,
    // one partly written and one not started.
    socket->send("tail", 4, [&] { ++completions; });
    runFor(loop_, 20ms);
    // The owner's own close is silent: it drops the pending completions without running them and
    // does not call the close callback.
    socket->close();
    runFor(loop_, 50ms);
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(closes, 0);
    // The inner catch checks the text and rethrows, so the outer macro can check the type and that
    // something was thrown at all.
    EXPECT_THROW(
        {
            try {
                socket->send("x", 1);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "StreamSocket: trying to send to closed socket");
                throw;
            }
        },
        std::runtime_error);
}

TEST_P(StreamSocketModeTest, EnablingReceptionDeliversWaitingBytesBeforeItReturns) {
    const std::string payload = pattern(20000);
    std::atomic<bool> written{false};
    TestServer server(
        [&](PeerConnection& peer) {
            peer.write(payload);
            // The flag may go up only once the bytes have reached the client's side; otherwise the
            // test could enable reception too early and find nothing waiting.
            peer.waitUntilDelivered();
            written = true;
            peer.readUntilClosed();
        },
        serverOptions());
    Outcome outcome;
    auto socket = connect("server.test", server.port(), context(), outcome);
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_TRUE(outcome.succeeded());
    ASSERT_TRUE(runUntil(loop_, [&] { return written.load(); }));
    // Reception is still off and no callback is set, so running the loop here must neither deliver
    // nor lose the waiting bytes.
    runFor(loop_, 50ms);

    std::string received;
    int chunks = 0;
    // Disabling inside the callback ends the dispatch after that chunk.
    socket->recv_callback_ = [&](void* data, std::size_t length) {
        ++chunks;
        received.append(static_cast<const char*>(data), length);
        socket->setRecvEnabled(false);
    };
    // No pass of the loop lies between this call and the check, so the chunk must be delivered
    // from inside the call.
    socket->setRecvEnabled(true);
    EXPECT_EQ(chunks, 1);
    EXPECT_GT(received.size(), 0u);
    // One callback gets at most 8192 bytes, so the 20000 sent need at least three: 8192 + 8192 +
    // 3616 when the chunks are full.
    EXPECT_LE(received.size(), 8192u);
    runFor(loop_, 20ms);
    EXPECT_EQ(chunks, 1);

    socket->recv_callback_ = [&](void* data, std::size_t length) {
        ++chunks;
        received.append(static_cast<const char*>(data), length);
    };
    // The rest must arrive inside this call too. Under TLS part of it may already be decrypted
    // inside OpenSSL, where the descriptor would not become readable again to announce it, so
    // waiting for an event could stall.
    socket->setRecvEnabled(true);
    EXPECT_TRUE(received == payload) << received.size();
}

TEST_P(StreamSocketModeTest, ACallbackThatClearsItselfIsNotCalledAgain) {
    const std::string payload = pattern(20000);
    std::atomic<bool> written{false};
    TestServer server(
        [&](PeerConnection& peer) {
            peer.write(payload);
            peer.waitUntilDelivered();
            written = true;
            peer.readUntilClosed();
        },
        serverOptions());
    Outcome outcome;
    auto socket = connect("server.test", server.port(), context(), outcome);
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_TRUE(outcome.succeeded());
    ASSERT_TRUE(runUntil(loop_, [&] { return written.load(); }));
    runFor(loop_, 50ms);

    // More than one chunk is waiting: the dispatch goes on reading after the first one.
    int chunks = 0;
    socket->recv_callback_ = [&](void*, std::size_t) {
        // Counts before clearing, since the assignment may destroy this very lambda together with
        // its captures.
        ++chunks;
        socket->recv_callback_ = nullptr;
    };
    socket->setRecvEnabled(true);
    runFor(loop_, 20ms);
    EXPECT_EQ(chunks, 1);
    // The dispatch must not put the callback back after it has returned.
    EXPECT_FALSE(socket->recv_callback_);
}

TEST_P(StreamSocketModeTest, OwnerMayDestroyTheSocketInsideEachCallback) {
    enum class Where { Connected, ConnectFailed, Recv, Close, Completion, RecvInsideCompletion };
    const Where cases[] = {Where::Connected, Where::ConnectFailed, Where::Recv,
                           Where::Close,     Where::Completion,    Where::RecvInsideCompletion};
    for (const Where where : cases) {
        SCOPED_TRACE(static_cast<int>(where));
        std::atomic<bool> startReading{false};
        TestServer server(
            [&](PeerConnection& peer) {
                peer.write(pattern(30000));
                if (where == Where::Close) {
                    peer.close();
                    return;
                }
                // Only the two completion cases raise this flag. Their large send has to be queued
                // first, so that its completion runs later from the loop and not inside send.
                peer.waitUntil(startReading);
                peer.readUntilClosed();
            },
            serverOptions());

        std::unique_ptr<StreamSocket> socket;
        int calls = 0;  // callbacks that ran after the socket was destroyed count too
        bool destroyed = false;
        // Lives in the test's own frame, so it can go on after the reset even if that takes the
        // calling callback with it. A second call would fail the check and also raise the count.
        auto destroy = [&] {
            ++calls;
            EXPECT_FALSE(destroyed);
            socket.reset();
            destroyed = true;
        };
        const ClosedPort closed;
        const std::uint16_t port = where == Where::ConnectFailed ? closed.port() : server.port();
        bool connected = false;
        // Built by hand and not through the fixture's helper, because here the connected callback
        // itself may have to destroy the socket.
        socket = std::make_unique<StreamSocket>(
            loop_, "server.test", port,
            [&](std::optional<std::string> error) {
                if (where == Where::Connected || where == Where::ConnectFailed) {
                    EXPECT_EQ(error.has_value(), where == Where::ConnectFailed);
                    destroy();
                } else {
                    connected = !error;
                }
            },
            10000ms, context(), "");
        // The other cases need a live connection before their callbacks are set. The first two
        // destroy the socket during the connect report and must not wait for it here.
        if (where != Where::Connected && where != Where::ConnectFailed) {
            ASSERT_TRUE(runUntil(loop_, [&] { return connected; }));
        }
        switch (where) {
            case Where::Recv:
                socket->recv_callback_ = [&](void*, std::size_t) { destroy(); };
                socket->setRecvEnabled(true);
                break;
            case Where::Close:
                // The 30000 bytes before the close have to be consumed, since the close is
                // reported only after the data.
                socket->recv_callback_ = [](void*, std::size_t) {};
                socket->close_callback_ = [&] { destroy(); };
                socket->setRecvEnabled(true);
                break;
            case Where::Completion: {
                socket->setSendQueueLimit(2 * kBig);
                const std::string data = pattern(kBig);
                socket->send(data.data(), data.size(), [&] { destroy(); });
                // Still queued when the first completion destroys the socket. If the dispatch went
                // on to it, the count would reach 2.
                socket->send("never", 5, [&] { ++calls; });
                startReading = true;
                break;
            }
            case Where::RecvInsideCompletion: {
                // The completion enables reception; the receive callback destroys the socket
                // inside that nested dispatch, and the outer one must notice as well.
                socket->recv_callback_ = [&](void*, std::size_t) { destroy(); };
                socket->setSendQueueLimit(2 * kBig);
                const std::string data = pattern(kBig);
                socket->send(data.data(), data.size(), [&] { socket->setRecvEnabled(true); });
                socket->send("never", 5, [&] { ++calls; });
                startReading = true;
                break;
            }
            default:
                break;
        }
        ASSERT_TRUE(runUntil(loop_, [&] { return destroyed; }, 20s));
        // Leaves time for events that were already under way to reach the destroyed socket, which
        // would raise the count.
        runFor(loop_, 30ms);
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(StreamSocketTest, RefusedPort) {
    Outcome outcome;
    const ClosedPort closed;
    auto socket = connect("127.0.0.1", closed.port(), nullptr, outcome);
    ASSERT_TRUE(waitFor(outcome));
    // A further stretch of the loop, in which a second report for the same failure would show.
    runFor(loop_, 20ms);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error, "Failed to connect to host: Connection refused");
}

TEST_F(StreamSocketTest, ServerCertificateChecks) {
    // Issues a certificate with the right name from a root that the trusting context does not
    // know, which separates the check of the chain from the check of the name.
    CertificateAuthority stranger("Stranger Root");
    const auto untrusting = std::make_shared<QD::SSLContext>(false);
    struct Case {
        std::string name;
        Credential credential;
        std::string host;
        std::shared_ptr<QD::SSLContext> context;
        // Empty means that the connection must succeed.
        std::optional<std::string> error;
    };
    const std::string mismatch = "Failed to verify server certificate: hostname mismatch";
    // The names all lead to the same loopback server, so the results differ by certificate and
    // context alone. The star must stand for a whole label: "*.wild.test" covers "ab.wild.test",
    // while "a*.wild.test" does not, although its text would fit.
    const Case cases[] = {
        {"matching name", serverCredential_, "server.test", trusting_, std::nullopt},
        {"other name", serverCredential_, "other.test", trusting_, mismatch},
        {"no anchors", serverCredential_, "server.test", untrusting,
         "Failed to verify server certificate: unable to get local issuer certificate"},
        {"other root", stranger.issue("server", {"server.test"}), "server.test", trusting_,
         "Failed to verify server certificate: unable to get local issuer certificate"},
        {"whole-label wildcard", ca_.issue("wild", {"*.wild.test"}), "ab.wild.test", trusting_,
         std::nullopt},
        {"partial wildcard", ca_.issue("wild", {"a*.wild.test"}), "ab.wild.test", trusting_,
         mismatch},
        // An address literal is checked as a DNS name of the certificate.
        {"literal as DNS name", ca_.issue("ip", {"127.0.0.1"}), "127.0.0.1", trusting_,
         std::nullopt},
        {"literal as IP entry", ca_.issue("ip", {"server.test"}, {"127.0.0.1"}), "127.0.0.1",
         trusting_, mismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> handshake{false};
        std::mutex mutex;
        // Differs from the empty string, so a handler that never ran cannot pass for one that
        // received nothing.
        std::string received = "not served";
        TestServer::Options options;
        options.tls = c.credential;
        TestServer server(
            [&](PeerConnection& peer) {
                handshake = peer.handshakeDone();
                std::string data = peer.readUntilClosed();
                std::lock_guard lock(mutex);
                received = data;
            },
            options);
        Outcome outcome;
        auto socket = connect(c.host, server.port(), c.context, outcome);
        ASSERT_TRUE(waitFor(outcome));
        EXPECT_EQ(outcome.calls, 1);
        // Compares the optionals as a whole, so an unexpected error and a missing one both fail.
        EXPECT_EQ(outcome.error, c.error);
        if (!c.error) {
            socket->send("ok", 2);
        }
        socket.reset();
        ASSERT_TRUE(server.waitServed(1));
        // Holds for the refused cases too: the client finishes the handshake, then judges the
        // certificate, and reports before it sends any data.
        EXPECT_TRUE(handshake.load());
        std::lock_guard lock(mutex);
        // A refused server has not received a single byte of application data.
        EXPECT_EQ(received, c.error ? "" : "ok");
    }
}

TEST_F(StreamSocketTest, TLSWithoutAHostNameIsRefused) {
    TestServer::Options options;
    options.tls = serverCredential_;
    std::atomic<bool> handshake{false};
    TestServer server([&](PeerConnection& peer) {
        handshake = peer.handshakeDone();
        peer.readUntilClosed();
    }, options);
    const std::string refused =
        "Failed to connect to host: a TLS connection needs a host name to verify";

    Outcome byName;
    // The empty name is refused before a TCP connection is made; the count of served connections
    // at the end confirms it.
    auto first = connect("", server.port(), trusting_, byName);
    ASSERT_TRUE(waitFor(byName));
    EXPECT_EQ(byName.error, refused);

    // An adopted connection is refused before the handshake starts.
    QD::Socket raw(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A blocking connect outside the loop, which works because the kernel completes it through the
    // listen queue. The socket handed over is therefore already connected.
    ASSERT_EQ(::connect(raw.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    Outcome adopted;
    StreamSocket second(
        loop_, std::move(raw),
        [&](std::optional<std::string> error) {
            ++adopted.calls;
            adopted.error = std::move(error);
        },
        trusting_, "");
    // Adopting a socket follows the same rule as connecting by name: the refusal comes from the
    // loop and not from within the constructor.
    EXPECT_EQ(adopted.calls, 0);
    ASSERT_TRUE(waitFor(adopted));
    EXPECT_EQ(adopted.error, refused);
    // Waits for the handler to end, so the handshake flag has its final value when it is read
    // below.
    ASSERT_TRUE(server.waitServed(1));
    EXPECT_FALSE(handshake.load());
    // The first socket never connected at all.
    EXPECT_EQ(server.served(), 1);
}

TEST_F(StreamSocketTest, ServerWithoutCertificateIsRefused) {
    TestServer::Options options;
    options.anonymous = true;
    TestServer server([](PeerConnection& peer) { peer.readUntilClosed(); }, options);
    // An owner may loosen the context through its handle; a server that then presents no
    // certificate at all still fails, although its verification result reads "ok".
    auto context = std::make_shared<QD::SSLContext>(false);
    // Suites without a certificate are barred by OpenSSL's usual security level, hence level 0.
    // TLS 1.3 has no such suites, hence the version cap on the next line; both calls are needed to
    // reach the case under test.
    ASSERT_EQ(SSL_CTX_set_cipher_list(context->ctx.value(), "aNULL:@SECLEVEL=0"), 1);
    ASSERT_EQ(SSL_CTX_set_max_proto_version(context->ctx.value(), TLS1_2_VERSION), 1);
    Outcome outcome;
    auto socket = connect("server.test", server.port(), context, outcome);
    ASSERT_TRUE(waitFor(outcome));
    EXPECT_EQ(outcome.error,
              "Failed to verify server certificate: the server presented no certificate");
}

TEST_F(StreamSocketTest, SilentServerTimesOut) {
    // The listen queue completes the TCP connection; nobody answers the TLS handshake.
    TestServer::Options options;
    // Nothing takes the connection off the listen queue, so the client's hello stays unanswered
    // for good.
    options.accept = false;
    TestServer server([](PeerConnection&) {}, options);

    Outcome timed;
    auto socket = connect("server.test", server.port(), trusting_, timed, 10000ms);
    Outcome untimed;
    auto forever = connect("server.test", server.port(), trusting_, untimed, 0ms);
    // Lets both sockets get past the TCP connect while the manual clock stands still. The waiting
    // then falls into the handshake, which shows that the timeout covers that stage too.
    runFor(loop_, 100ms);
    // One millisecond short of the limit: 9999 must not report, and the single millisecond added
    // below makes 10000 and must.
    clock_.advance(9999ms);
    runFor(loop_, 30ms);
    EXPECT_EQ(timed.calls, 0);
    clock_.advance(1ms);
    ASSERT_TRUE(waitFor(timed));
    EXPECT_EQ(timed.error, "Connection timed out");

    // A timeout of 0 never reports.
    clock_.advance(std::chrono::hours(5));
    runFor(loop_, 30ms);
    EXPECT_EQ(untimed.calls, 0);
    // The long jump must not make the expired timeout report again.
    EXPECT_EQ(timed.calls, 1);
}

TEST_F(StreamSocketTest, BindAddress) {
    std::mutex mutex;
    std::string peerAddress;
    TestServer server([&](PeerConnection& peer) {
        // The client's address is read on the server's side of the connection, which shows the
        // address really used and not merely the one asked for.
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        ::getpeername(peer.fd(), reinterpret_cast<sockaddr*>(&address), &length);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
        std::lock_guard lock(mutex);
        peerAddress = text;
    });
    Outcome bound;
    auto socket = connect("127.0.0.1", server.port(), nullptr, bound, 10000ms, "127.0.0.2");
    ASSERT_TRUE(waitFor(bound));
    EXPECT_TRUE(bound.succeeded());
    // The address is written by the handler, which may still be running when the client already
    // counts as connected.
    ASSERT_TRUE(server.waitServed(1));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(peerAddress, "127.0.0.2");
    }

    // Refused bind addresses: reported once, from the loop, and the timeout stays silent. Names,
    // even one the system resolves without a server, are never looked up: only address
    // literals are bound.
    struct Case {
        std::string bindAddress;
        std::string error;
    };
    const std::string notNumeric = "Failed to bind socket: the bind address is not a numeric address";
    // The first address belongs to a range reserved for documentation, so it parses but no
    // interface should carry it, and bind itself fails. The others fail before that, as text:
    // "server.test" even though the loop's own table knows it, and the last one because of its
    // trailing dot.
    const std::vector<Case> cases = {
        {"192.0.2.1", "Failed to bind socket: Cannot assign requested address"},
        {"localhost", notNumeric},
        {"server.test", notNumeric},
        {"127.0.0.1.", notNumeric},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bindAddress);
        Outcome unbound;
        auto failing =
            connect("127.0.0.1", server.port(), nullptr, unbound, 10000ms, c.bindAddress);
        ASSERT_TRUE(waitFor(unbound));
        EXPECT_EQ(unbound.error, c.error);
        // Twice the timeout, so a timer left running after the failure would report a second time.
        clock_.advance(20s);
        runFor(loop_, 30ms);
        EXPECT_EQ(unbound.calls, 1);
    }
}

TEST_F(StreamSocketTest, KeepAliveAndReleasedDescriptor) {
    std::mutex mutex;
    std::string received;
    TestServer server([&](PeerConnection& peer) {
        std::string data = peer.readExactly(4);
        std::lock_guard lock(mutex);
        received = data;
    });
    Outcome outcome;
    auto socket = connect("127.0.0.1", server.port(), nullptr, outcome);
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_TRUE(outcome.succeeded());

    socket->setKeepAlive(30, 5, 4);
    // Ends the stream socket's ownership without closing the connection. Options set before it
    // stay with the descriptor, as the checks below show.
    QD::Socket released = socket->releaseSocket();
    ASSERT_TRUE(released.valid());
    auto option = [&](int level, int name) {
        // Starts at a value that none of the checks expects, so a failed query cannot look like a
        // match.
        int value = -1;
        socklen_t length = sizeof(value);
        ::getsockopt(released.fd(), level, name, &value, &length);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 4);
    // The new owner receives a non-blocking descriptor and has to be ready for calls that would
    // block.
    EXPECT_NE(::fcntl(released.fd(), F_GETFL) & O_NONBLOCK, 0);

    // The descriptor is still connected; the stream socket has none any more.
    ASSERT_EQ(::send(released.fd(), "ping", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(server.waitServed(1));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(received, "ping");
    }
    // Written out by hand because the message is checked as well as the type; the explicit failure
    // covers the case that nothing is thrown.
    try {
        socket->send("x", 1);
        ADD_FAILURE() << "send on a released socket";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "StreamSocket: trying to send to closed socket");
    }
    try {
        socket->setKeepAlive(1, 1, 1);
        ADD_FAILURE() << "keep-alive on a released socket";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "StreamSocket: trying to set keep-alive on a closed socket");
    }
}

// Host names that go through the DNS server.
class StreamSocketDNSTest : public ::testing::Test {
protected:
    // Static because it is called while the members are still being initialised.
    static QD::AsyncDNS::Options dnsOptions(const QD::Test::TestDNSServer& server) {
        QD::AsyncDNS::Options options;
        options.resolv_conf = server.resolvConf();
        return options;
    }

    std::unique_ptr<StreamSocket> connect(const std::string& host, std::uint16_t port,
                                          std::shared_ptr<QD::SSLContext> context,
                                          Outcome& outcome,
                                          std::chrono::milliseconds timeout = 10000ms) {
        auto socket = std::make_unique<StreamSocket>(
            loop_, host, port,
            [&outcome](std::optional<std::string> error) {
                ++outcome.calls;
                outcome.error = std::move(error);
            },
            timeout, std::move(context), "");
        EXPECT_EQ(outcome.calls, 0);
        return socket;
    }

    // Declared first, since the loop's options need its resolver file. The order of the two
    // multi.test addresses matters to a test below, and the silent entry leaves a lookup without
    // an answer.
    QD::Test::TestDNSServer dns_{R"(
tls.test.     60 IN A 127.0.0.1
multi.test.   60 IN A 127.0.0.3
multi.test.   60 IN A 127.0.0.1
;silent slow.test
)"};
    QD::Test::ManualClock clock_;
    QD::EventLoop loop_{clock_, dnsOptions(dns_)};
    CertificateAuthority ca_{"Test Root"};
};

TEST_F(StreamSocketDNSTest, ResolvesConnectsAndReportsLookupFailures) {
    TestServer::Options options;
    options.tls = ca_.issue("tls", {"tls.test"});
    std::mutex mutex;
    std::string serverName;
    TestServer server([&](PeerConnection& peer) {
        // The handler returns without reading, so this connection ends from the server's side as
        // soon as the name is stored.
        std::lock_guard lock(mutex);
        serverName = peer.serverName();
    }, options);
    auto context = std::make_shared<QD::SSLContext>(false);
    context->addRootCertificate(ca_.certificatePem());

    Outcome good;
    auto socket = connect("tls.test", server.port(), context, good);
    ASSERT_TRUE(runUntil(loop_, [&] { return good.calls > 0; }));
    EXPECT_TRUE(good.succeeded()) << good.error.value_or("");
    socket.reset();
    ASSERT_TRUE(server.waitServed(1));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(serverName, "tls.test");
    }

    Outcome missing;
    auto missingSocket = connect("missing.test", server.port(), context, missing);
    ASSERT_TRUE(runUntil(loop_, [&] { return missing.calls > 0; }));
    // The zone has no such name. The lookup's own message is reported, without the prefix that
    // connect failures carry.
    EXPECT_EQ(missing.error, "Domain name not found");

    // Only the first address is tried; it refuses, and the listening one is never asked.
    Outcome multi;
    auto multiSocket = connect("multi.test", server.port(), nullptr, multi);
    ASSERT_TRUE(runUntil(loop_, [&] { return multi.calls > 0; }));
    EXPECT_EQ(multi.error, "Failed to connect to host: Connection refused");
    // Gives a late attempt at the second address time to reach the server. The count must stay at
    // the one connection served for tls.test.
    runFor(loop_, 30ms);
    EXPECT_EQ(server.served(), 1);
}

TEST_F(StreamSocketDNSTest, ClosingOrTimingOutWhileResolving) {
    Outcome closed;
    // The lookup never gets an answer, so the port is never used. This socket stays alive to the
    // end of the test, so a wrong report would still be counted.
    auto socket = connect("slow.test", 443, nullptr, closed);
    runFor(loop_, 50ms);
    socket->close();
    Outcome timed;
    // Asks for the same name again after the first request was given up, so the earlier close must
    // not disturb this one.
    auto timing = connect("slow.test", 443, nullptr, timed, 10000ms);
    runFor(loop_, 50ms);
    // Exactly the timeout of 10000 ms, which shows that the time spent resolving counts towards
    // it.
    clock_.advance(10s);
    ASSERT_TRUE(runUntil(loop_, [&] { return timed.calls > 0; }));
    EXPECT_EQ(timed.error, "Connection timed out");
    runFor(loop_, 30ms);
    // The closed socket had the same timeout by default, and the clock has now passed it, so
    // closing must have ended the timer along with the lookup.
    EXPECT_EQ(closed.calls, 0);
    EXPECT_EQ(timed.calls, 1);
}

}  // namespace
