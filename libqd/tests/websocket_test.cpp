#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qd/eventloop.h"
#include "qd/log.h"
#include "qd/sslcontext.h"
#include "qd/streamsocket.h"
#include "qd/websocket.h"
#include "testcerts.h"
#include "manualclock.h"
#include "testloop.h"
#include "testwebsocketserver.h"

namespace {

using namespace std::chrono_literals;
using QD::WebSocket;
using QD::Test::runFor;
using QD::Test::runUntil;
using QD::Test::TestWebSocketServer;
using MessageType = WebSocket::MessageType;

constexpr std::size_t kMiB = 1u << 20;
constexpr auto kHandshakeTimeout = 5000ms;
const std::string kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Bytes that tell their position apart (ASCII, so that they are valid text).
std::string pattern(std::size_t size, std::size_t seed = 0) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    }
    return data;
}

// The bytes of a frame as a server sends it: `first` is FIN and the opcode, the length takes its
// shortest form, and the payload is masked when a key is given.
std::string serverFrame(std::uint8_t first, std::string_view payload,
                        std::optional<std::array<std::uint8_t, 4>> key = std::nullopt) {
    std::string out(1, static_cast<char>(first));
    const std::uint8_t maskBit = key ? 0x80 : 0x00;
    const std::uint64_t size = payload.size();
    if (size < 126) {
        out += static_cast<char>(maskBit | size);
    } else if (size <= 0xFFFF) {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(size >> 8);
        out += static_cast<char>(size & 0xFF);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out += static_cast<char>((size >> shift) & 0xFF);
        }
    }
    if (key) {
        out.append(reinterpret_cast<const char*>(key->data()), 4);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            out += static_cast<char>(payload[i] ^ (*key)[i % 4]);
        }
    } else {
        out.append(payload);
    }
    return out;
}

// A frame header that declares a 64-bit payload length.
std::string declaredLength(std::uint8_t first, std::uint64_t size) {
    std::string out = {static_cast<char>(first), static_cast<char>(127)};
    for (int shift = 56; shift >= 0; shift -= 8) {
        out += static_cast<char>((size >> shift) & 0xFF);
    }
    return out;
}

// A frame as the server receives it, unmasked.
struct Frame {
    bool fin = false;
    std::uint8_t opcode = 0;
    bool masked = false;
    std::uint8_t lengthCode = 0;
    std::array<std::uint8_t, 4> key{};
    std::string payload;
};

// Takes one frame from the front of `data`; nothing while it is incomplete.
std::optional<Frame> takeFrame(std::string& data) {
    if (data.size() < 2) {
        return std::nullopt;
    }
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
    Frame frame;
    frame.fin = (byte(0) & 0x80) != 0;
    frame.opcode = byte(0) & 0x0F;
    frame.masked = (byte(1) & 0x80) != 0;
    frame.lengthCode = byte(1) & 0x7F;
    std::size_t position = 2;
    std::uint64_t size = frame.lengthCode;
    if (frame.lengthCode >= 126) {
        const std::size_t bytes = frame.lengthCode == 126 ? 2 : 8;
        if (data.size() < position + bytes) {
            return std::nullopt;
        }
        size = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            size = (size << 8) | byte(position + i);
        }
        position += bytes;
    }
    if (frame.masked) {
        if (data.size() < position + 4) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            frame.key[i] = byte(position + i);
        }
        position += 4;
    }
    if (data.size() < position + size) {
        return std::nullopt;
    }
    frame.payload = data.substr(position, size);
    if (frame.masked) {
        for (std::size_t i = 0; i < frame.payload.size(); ++i) {
            frame.payload[i] = static_cast<char>(frame.payload[i] ^ frame.key[i % 4]);
        }
    }
    data.erase(0, position + size);
    return frame;
}

// A TCP server end on 127.0.0.1, served on the test's own thread between passes of the loop, so
// that the test decides what arrives in which read.
class RawPeer {
public:
    explicit RawPeer(QD::EventLoop& loop) : loop_(loop) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listen_fd_, 8) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("RawPeer: cannot listen");
        }
        port_ = ntohs(address.sin_port);
    }
    ~RawPeer() {
        closeConnection();
        ::close(listen_fd_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    std::uint16_t port() const { return port_; }

    // A descriptor connected to this peer, for the constructor that adopts one.
    QD::Socket connectedSocket() const {
        QD::Socket socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            throw std::runtime_error("RawPeer: cannot connect");
        }
        return socket;
    }

    bool accept() {
        return waitFor([&] {
            fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            return fd_ >= 0;
        });
    }

    // Runs the loop until `done` holds, reading what arrives in between.
    bool waitFor(const std::function<bool()>& done) {
        return runUntil(loop_, [&] {
            pump();
            return done();
        });
    }

    // The request head, without its final empty line.
    std::optional<std::string> readHead() {
        std::size_t end = std::string::npos;
        if (!waitFor([&] { return (end = input_.find("\r\n\r\n")) != std::string::npos; })) {
            return std::nullopt;
        }
        std::string head = input_.substr(0, end + 4);
        input_.erase(0, end + 4);
        return head;
    }

    std::optional<Frame> readFrame() {
        std::optional<Frame> frame;
        waitFor([&] { return (frame = takeFrame(input_)).has_value(); });
        return frame;
    }

    bool waitClosed() {
        return waitFor([&] { return ended_; });
    }

    // Writes all of `data`, letting the loop read whenever the connection is full. False when
    // the connection fails.
    bool write(std::string_view data) {
        std::size_t done = 0;
        bool failed = false;
        const bool finished = waitFor([&] {
            while (done < data.size()) {
                const ssize_t n =
                    ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                if (n < 0) {
                    failed = errno != EAGAIN && errno != EWOULDBLOCK;
                    return failed;
                }
                done += static_cast<std::size_t>(n);
            }
            return true;
        });
        return finished && !failed;
    }

    // Writes `data` with one send and reads nothing, for a peer that has stopped reading.
    bool writeWithoutReading(std::string_view data) {
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(data.size());
    }

    // Writes `data` and lets the loop read it before anything else is written.
    void deliver(std::string_view data) {
        write(data);
        runFor(loop_, 20ms);
    }

    // Ends the connection with a reset instead of an orderly close.
    void reset() {
        linger option{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
        closeConnection();
    }

    void closeConnection() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    std::string& input() { return input_; }
    bool ended() const { return ended_; }

private:
    void pump() {
        if (fd_ < 0) {
            return;
        }
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n > 0) {
                input_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                ended_ = true;
            }
            return;
        }
    }

    QD::EventLoop& loop_;
    int listen_fd_ = -1;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string input_;
    bool ended_ = false;
};

// What the owner's callbacks saw.
struct Record {
    int connectedCalls = 0;
    std::optional<std::string> error;
    std::vector<std::pair<MessageType, std::string>> messages;
    int closes = 0;
};

class WebSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop_.asyncDNS().addHost("server.test", QD::IPv4Address("127.0.0.1"));
        loop_.asyncDNS().addHost("ws.test", QD::IPv4Address("127.0.0.1"));
        trusting_->addRootCertificate(ca_.certificatePem());
    }

    QD::WebSocket::ConnectedCallback recordConnected() {
        return [this](std::optional<std::string> error) {
            ++record_.connectedCalls;
            record_.error = std::move(error);
        };
    }

    void recordTraffic(WebSocket& ws) {
        ws.message_callback_ = [this](MessageType type, const std::uint8_t* data,
                                      std::size_t length) {
            record_.messages.emplace_back(type,
                                          std::string(reinterpret_cast<const char*>(data), length));
        };
        ws.close_callback_ = [this] { ++record_.closes; };
    }

    std::unique_ptr<WebSocket> open(const std::string& host, std::uint16_t port,
                                    const std::string& path = "/",
                                    std::shared_ptr<QD::SSLContext> context = nullptr,
                                    WebSocket::Limits limits = {}) {
        auto ws = std::make_unique<WebSocket>(loop_, host, port, path, recordConnected(),
                                              kHandshakeTimeout, std::move(context), "", limits);
        recordTraffic(*ws);
        return ws;
    }

    bool waitConnected() {
        return runUntil(loop_, [&] { return record_.connectedCalls > 0; });
    }

    // A WebSocket upgraded by `peer`, with the request read.
    std::unique_ptr<WebSocket> upgraded(RawPeer& peer, WebSocket::Limits limits = {}) {
        auto ws = open("127.0.0.1", peer.port(), "/", nullptr, limits);
        EXPECT_TRUE(peer.accept());
        EXPECT_TRUE(peer.readHead());
        peer.write(kSwitching);
        EXPECT_TRUE(waitConnected());
        EXPECT_EQ(record_.connectedCalls, 1);
        EXPECT_EQ(record_.error, std::nullopt);
        return ws;
    }

    // One pass of the loop that does not wait.
    void stepOnce() {
        auto tick = loop_.addTimer(0, 5, [] { return true; });
        loop_.step();
    }

    // Moves the clock on by `by` and gives the loop time to run what became due.
    void advance(std::chrono::milliseconds by) {
        clock_.advance(by);
        runFor(loop_, 20ms);
    }

    QD::Test::ManualClock clock_;
    QD::EventLoop loop_{clock_};
    QD::Test::CertificateAuthority ca_{"Test Root"};
    std::shared_ptr<QD::SSLContext> trusting_ = std::make_shared<QD::SSLContext>(false);
    Record record_;
};

// ---- The upgrade request and the reply ----

struct RequestCase {
    std::string host;
    bool adopt;  // through the constructor that adopts a connected descriptor
    std::string path;
    std::string hostHeader;
};

TEST_F(WebSocketTest, RequestTextIsExactAndEveryKeyIsFresh) {
    const std::vector<RequestCase> cases = {
        {"fc00::1", true, "/x", "[fc00:0000:0000:0000:0000:0000:0000:0001]"},
        {"::1", true, "/", "[0000:0000:0000:0000:0000:0000:0000:0001]"},
        {"orchestrator.example", true, "/ws?token=abc", "orchestrator.example"},
        {"server.test", false, "/a/b", "server.test"},
        {"127.0.0.1", false, "/", "127.0.0.1"},
    };
    std::set<std::string> keys;
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.host);
        RawPeer peer(loop_);
        std::unique_ptr<WebSocket> ws;
        if (c.adopt) {
            ws = std::make_unique<WebSocket>(loop_, peer.connectedSocket(), c.host, c.path,
                                             recordConnected(), kHandshakeTimeout, nullptr);
        } else {
            ws = open(c.host, peer.port(), c.path);
        }
        ASSERT_TRUE(peer.accept());
        const auto head = peer.readHead();
        ASSERT_TRUE(head);
        const std::string keyPrefix = "Sec-WebSocket-Key: ";
        const auto at = head->find(keyPrefix);
        ASSERT_NE(at, std::string::npos);
        const std::string key = head->substr(at + keyPrefix.size(), 24);
        EXPECT_EQ(*head, "GET " + c.path + " HTTP/1.1\r\nHost: " + c.hostHeader +
                             "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                             key + "\r\n\r\n");
        // 16 random bytes in base64: 22 significant characters and two padding characters.
        EXPECT_THAT(key, ::testing::MatchesRegex("[A-Za-z0-9+/]{21}[AQgw]=="));
        keys.insert(key);
        EXPECT_FALSE(ws->connected());
        EXPECT_THROW(ws->send("early"), std::runtime_error);
    }
    EXPECT_EQ(keys.size(), cases.size());
}

TEST_F(WebSocketTest, ReplySplitAcrossReadsIsGatheredAndFramesBehindItAreReadAtOnce) {
    RawPeer peer(loop_);
    auto ws = open("127.0.0.1", peer.port());
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.readHead());
    // The end marker itself is cut in two.
    for (const std::string piece : {"HTTP/1.1 101 Switch", "ing Protocols\r\nUpgrade: websocket\r",
                                    "\n\r"}) {
        peer.deliver(piece);
        EXPECT_EQ(record_.connectedCalls, 0);
    }
    peer.deliver("\n" + serverFrame(0x81, "first") + serverFrame(0x82, std::string("\0\1", 2)));
    EXPECT_EQ(record_.connectedCalls, 1);
    EXPECT_EQ(record_.error, std::nullopt);
    EXPECT_TRUE(ws->connected());
    ASSERT_EQ(record_.messages.size(), 2u);
    EXPECT_EQ(record_.messages[0], std::make_pair(MessageType::Text, std::string("first")));
    EXPECT_EQ(record_.messages[1], std::make_pair(MessageType::Binary, std::string("\0\1", 2)));
}

struct RefusalCase {
    std::string reply;
    bool closeAfter;
    std::string error;
};

TEST_F(WebSocketTest, RefusedUpgradeIsReportedOnceAndClosesWithoutCloseCallback) {
    const std::vector<RefusalCase> cases = {
        {"HTTP/1.0 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", false,
         "HTTP/1.0 101 Switching Protocols"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "HTTP/1.1 200 OK"},
        {"\r\n\r\n", false, ""},
        {"HTTP/1.1\r\n\r\n", false, "HTTP/1.1"},
        {"HTTP/1.1 1010 Other\r\n\r\n", false, "HTTP/1.1 1010 Other"},
        {"http/1.1 101 Switching Protocols\r\n\r\n", false, "http/1.1 101 Switching Protocols"},
        {"HTTP/1.1  101 Switching Protocols\r\n\r\n", false, "HTTP/1.1  101 Switching Protocols"},
        {"", true, "Connection closed during handshake"},
        {"HTTP/1.1 101 Switching Protocols\r\n", true, "Connection closed during handshake"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.reply);
        record_ = {};
        RawPeer peer(loop_);
        auto ws = open("127.0.0.1", peer.port());
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(peer.readHead());
        // A frame right behind the reply must not be read.
        peer.write(c.reply + serverFrame(0x81, "ignored"));
        if (c.closeAfter) {
            peer.closeConnection();
        } else {
            EXPECT_TRUE(peer.waitClosed());
        }
        ASSERT_TRUE(waitConnected());
        EXPECT_EQ(record_.error, c.error);
        EXPECT_FALSE(ws->connected());
        EXPECT_THROW(ws->send("late"), std::runtime_error);
        // The handshake timer is gone with the outcome: nothing more is reported.
        advance(2 * kHandshakeTimeout);
        EXPECT_EQ(record_.connectedCalls, 1);
        EXPECT_EQ(record_.closes, 0);
        EXPECT_TRUE(record_.messages.empty());
    }
}

TEST_F(WebSocketTest, HandshakeTimesOutOnceWithoutReply) {
    RawPeer peer(loop_);
    auto ws = open("127.0.0.1", peer.port());
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.readHead());
    advance(kHandshakeTimeout - 1ms);
    EXPECT_EQ(record_.connectedCalls, 0);
    advance(1ms);
    EXPECT_EQ(record_.connectedCalls, 1);
    EXPECT_EQ(record_.error, "Connection timed out");
    EXPECT_TRUE(peer.waitClosed());
    advance(2 * kHandshakeTimeout);
    EXPECT_EQ(record_.connectedCalls, 1);
    EXPECT_EQ(record_.closes, 0);
}

TEST_F(WebSocketTest, ConnectErrorOfTheStreamSocketIsReportedOnce) {
    std::uint16_t port = 0;
    {
        RawPeer closed(loop_);
        port = closed.port();
    }
    auto ws = open("127.0.0.1", port);
    ASSERT_TRUE(waitConnected());
    EXPECT_THAT(record_.error.value_or(""), ::testing::StartsWith("Failed to connect to host: "));
    advance(2 * kHandshakeTimeout);
    EXPECT_EQ(record_.connectedCalls, 1);
    EXPECT_EQ(record_.closes, 0);
}

TEST_F(WebSocketTest, ReplyHeadIsBoundedIncludingItsEndMarker) {
    const std::size_t limit = WebSocket::Limits{}.max_response_header_size;
    // A head of `size` bytes, the final empty line included.
    const auto head = [](std::size_t size) {
        const std::string start = "HTTP/1.1 101 Switching Protocols\r\nX-Fill: ";
        return start + std::string(size - start.size() - 4, 'f') + "\r\n\r\n";
    };
    struct Case {
        std::string reply;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {head(limit), true},
        {head(limit + 1), false},
        // No end in sight.
        {"HTTP/1.1 101 Switching Protocols\r\n" + std::string(2 * limit, 'x'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.size());
        record_ = {};
        RawPeer peer(loop_);
        auto ws = open("127.0.0.1", peer.port());
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(peer.readHead());
        peer.write(c.reply);
        ASSERT_TRUE(waitConnected());
        EXPECT_EQ(record_.connectedCalls, 1);
        if (c.accepted) {
            EXPECT_EQ(record_.error, std::nullopt);
        } else {
            EXPECT_EQ(record_.error, "WebSocket: response headers exceed 65536 bytes");
            EXPECT_TRUE(peer.waitClosed());
        }
    }
}

// ---- Frames sent ----

TEST_F(WebSocketTest, SentFramesUseTheShortestLengthAndAFreshMaskEach) {
    RawPeer peer(loop_);
    auto ws = upgraded(peer);
    struct Case {
        std::size_t size;
        std::uint8_t lengthCode;
    };
    const std::vector<Case> cases = {{0, 0},       {125, 125},     {126, 126},
                                     {65535, 126}, {65536, 127},   {kMiB, 127}};
    std::set<std::array<std::uint8_t, 4>> keys;
    for (const Case& c : cases) {
        for (const bool text : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.size << (text ? " text" : " binary"));
            const std::string payload = pattern(c.size, c.size);
            int done = 0;
            bool stillOpen = false;
            if (text) {
                stillOpen = ws->send(payload, [&] { ++done; });
            } else {
                stillOpen = ws->sendMessage(WebSocket::kOpBinary, payload.data(), payload.size(),
                                            [&] { ++done; });
            }
            EXPECT_TRUE(stillOpen);
            const auto frame = peer.readFrame();
            ASSERT_TRUE(frame);
            EXPECT_TRUE(frame->fin);
            EXPECT_EQ(frame->opcode, text ? 1 : 2);
            EXPECT_TRUE(frame->masked);
            EXPECT_EQ(frame->lengthCode, c.lengthCode);
            EXPECT_TRUE(frame->payload == payload);
            ASSERT_TRUE(runUntil(loop_, [&] { return done == 1; }));
            keys.insert(frame->key);
        }
    }
    EXPECT_EQ(keys.size(), 2 * cases.size());
    EXPECT_TRUE(peer.input().empty());
}

// ---- Frames received ----

TEST_F(WebSocketTest, ReceivedFramesOfEveryLengthFormAndFragmentsMakeWholeMessages) {
    RawPeer peer(loop_);
    auto ws = upgraded(peer);
    const std::string medium = pattern(300, 1);
    const std::string large = pattern(70000, 2);
    // Everything in one write: the receiver must keep its place between frames.
    peer.write(serverFrame(0x81, "masked by the server", std::array<std::uint8_t, 4>{1, 2, 3, 4}) +
               serverFrame(0x82, medium) + serverFrame(0x82, large) + serverFrame(0x01, "ab") +
               serverFrame(0x00, "cd") + serverFrame(0x80, "ef") + serverFrame(0x81, "") +
               serverFrame(0x02, "x") + serverFrame(0x80, ""));
    ASSERT_TRUE(runUntil(loop_, [&] { return record_.messages.size() >= 6; }));
    runFor(loop_, 20ms);
    const std::vector<std::pair<MessageType, std::string>> expected = {
        {MessageType::Text, "masked by the server"},
        {MessageType::Binary, medium},
        {MessageType::Binary, large},
        {MessageType::Text, "abcdef"},
        {MessageType::Text, ""},
        {MessageType::Binary, "x"},
    };
    EXPECT_TRUE(record_.messages == expected);
    EXPECT_EQ(record_.closes, 0);
    EXPECT_TRUE(ws->connected());
}

TEST_F(WebSocketTest, FramesCutAtEveryByteAreReassembled) {
    RawPeer peer(loop_);
    auto ws = upgraded(peer);
    const std::string wire = serverFrame(0x01, "frag") + serverFrame(0x89, "p") +
                             serverFrame(0x80, pattern(200)) +
                             serverFrame(0x82, "k", std::array<std::uint8_t, 4>{9, 8, 7, 6});
    for (const char byte : wire) {
        peer.write(std::string(1, byte));
        stepOnce();
    }
    ASSERT_TRUE(runUntil(loop_, [&] { return record_.messages.size() >= 2; }));
    ASSERT_EQ(record_.messages.size(), 2u);
    EXPECT_EQ(record_.messages[0], std::make_pair(MessageType::Text, "frag" + pattern(200)));
    EXPECT_EQ(record_.messages[1], std::make_pair(MessageType::Binary, std::string("k")));
    const auto pong = peer.readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(pong->payload, "p");
}

TEST_F(WebSocketTest, PingsAreAnsweredAlsoInsideAFragmentedMessage) {
    RawPeer peer(loop_);
    auto ws = upgraded(peer);
    // An empty ping that ends a read is answered at once.
    peer.write(serverFrame(0x89, ""));
    auto pong = peer.readFrame();
    ASSERT_TRUE(pong);
    EXPECT_TRUE(pong->fin);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_TRUE(pong->masked);
    EXPECT_EQ(pong->payload, "");

    peer.write(serverFrame(0x01, "one ") + serverFrame(0x89, "mid"));
    pong = peer.readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(pong->payload, "mid");
    EXPECT_TRUE(record_.messages.empty());
    // A pong from the server changes nothing either.
    peer.write(serverFrame(0x8A, "unsolicited") + serverFrame(0x00, "two ") +
               serverFrame(0x80, "three"));
    ASSERT_TRUE(runUntil(loop_, [&] { return !record_.messages.empty(); }));
    EXPECT_EQ(record_.messages[0], std::make_pair(MessageType::Text, std::string("one two three")));
    EXPECT_TRUE(ws->connected());
}

struct CloseCase {
    std::string payload;
    std::string answer;
};

TEST_F(WebSocketTest, CloseFrameIsAnsweredWithItsStatusThenTheConnectionCloses) {
    const std::vector<CloseCase> cases = {
        {std::string("\x03\xe8", 2) + "bye", std::string("\x03\xe8", 2)},
        {std::string("\x0f\xa1", 2), std::string("\x0f\xa1", 2)},
        {"", ""},
        {"x", ""},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.payload.size());
        record_ = {};
        RawPeer peer(loop_);
        auto ws = upgraded(peer);
        // Nothing behind the close frame is read.
        peer.write(serverFrame(0x88, c.payload) + serverFrame(0x81, "after"));
        const auto answer = peer.readFrame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->opcode, 8);
        EXPECT_TRUE(answer->masked);
        EXPECT_EQ(answer->payload, c.answer);
        EXPECT_TRUE(peer.waitClosed());
        EXPECT_TRUE(peer.input().empty());
        ASSERT_TRUE(runUntil(loop_, [&] { return record_.closes > 0; }));
        runFor(loop_, 20ms);
        EXPECT_EQ(record_.closes, 1);
        EXPECT_TRUE(record_.messages.empty());
        EXPECT_FALSE(ws->connected());
        EXPECT_THROW(ws->send("late"), std::runtime_error);
    }
}

TEST_F(WebSocketTest, ProtocolErrorsCloseSilently) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"continuation without a message", serverFrame(0x80, "x")},
        {"reserved data opcode", serverFrame(0x83, "")},
        {"reserved control opcode", serverFrame(0x8B, "")},
        {"opcode 15", serverFrame(0x8F, "")},
        {"new message inside a fragmented one", serverFrame(0x01, "a") + serverFrame(0x81, "b")},
        {"binary inside a fragmented text", serverFrame(0x01, "a") + serverFrame(0x02, "b")},
        {"fragmented ping", serverFrame(0x09, "") + serverFrame(0x80, "")},
        {"ping above 125 bytes", serverFrame(0x89, pattern(126))},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        record_ = {};
        RawPeer peer(loop_);
        auto ws = upgraded(peer);
        peer.write(bytes + serverFrame(0x81, "after"));
        EXPECT_TRUE(peer.waitClosed());
        EXPECT_EQ(peer.input(), "");
        EXPECT_EQ(record_.closes, 1);
        EXPECT_TRUE(record_.messages.empty());
        EXPECT_FALSE(ws->connected());
    }
}

TEST_F(WebSocketTest, PeerCloseRunsTheCloseCallbackOnce) {
    RawPeer peer(loop_);
    auto ws = upgraded(peer);
    peer.closeConnection();
    ASSERT_TRUE(runUntil(loop_, [&] { return record_.closes > 0; }));
    advance(std::chrono::milliseconds(2 * WebSocket::kPingInterval));
    EXPECT_EQ(record_.closes, 1);
    EXPECT_FALSE(ws->connected());
    EXPECT_THROW(ws->send("late"), std::runtime_error);
}

// ---- Limits on what the peer may make the client hold ----

class WebSocketLimitTest : public WebSocketTest {
protected:
    void SetUp() override {
        WebSocketTest::SetUp();
        char pattern[] = "/tmp/qd-ws-log-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        QD::Log::init("td-vodov", QD::Log::Debug, false, dir_.string());
    }
    void TearDown() override {
        QD::Log::log_stream.close();
        std::filesystem::remove_all(dir_);
    }
    std::string logText() {
        QD::Log::log_stream.flush();
        std::ifstream in(dir_ / "td-vodov.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path dir_;
};

TEST_F(WebSocketLimitTest, MessageAboveTheLimitClosesWithStatusAndLogLine) {
    struct Case {
        std::string name;
        std::size_t limit;
        std::string wire;
    };
    const std::size_t standard = WebSocket::Limits{}.max_message_size;
    const std::vector<Case> cases = {
        // Only the header arrives: the length alone decides, nothing is held.
        {"64-bit length with the top bit set", standard, declaredLength(0x82, 1ull << 63)},
        {"largest 64-bit length", standard, declaredLength(0x82, ~0ull)},
        {"one byte above the standard limit", standard, declaredLength(0x82, standard + 1)},
        {"16-bit length", 100, serverFrame(0x81, pattern(101))},
        {"fragments together", 100, serverFrame(0x02, pattern(60)) + serverFrame(0x80, pattern(41))},
        {"continuation after many empty frames", 100,
         serverFrame(0x02, pattern(100)) + serverFrame(0x00, "") + serverFrame(0x80, "x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record_ = {};
        RawPeer peer(loop_);
        auto ws = upgraded(peer, WebSocket::Limits{c.limit, 65536});
        peer.write(c.wire);
        const auto frame = peer.readFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, 8);
        EXPECT_EQ(frame->payload, std::string("\x03\xf1", 2));  // 1009
        EXPECT_TRUE(peer.waitClosed());
        EXPECT_EQ(record_.closes, 1);
        EXPECT_TRUE(record_.messages.empty());
        EXPECT_FALSE(ws->connected());
        EXPECT_THAT(logText(),
                    ::testing::HasSubstr(
                        "<Warning>: WebSocket: incoming message exceeds " +
                        std::to_string(c.limit) + " bytes, closing the connection"));
    }
}

// Sends 64 KiB messages to a peer that reads nothing until a send fails the connection or
// `most` sends have been made; returns the largest count of bytes that waited meanwhile.
std::size_t sendUntilRefused(QD::EventLoop& loop, WebSocket& ws, std::size_t most, bool& refused) {
    const std::string chunk = pattern(64u << 10);
    std::size_t largest = 0;
    refused = false;
    for (std::size_t i = 0; i < most && !refused; ++i) {
        refused = !ws.sendMessage(WebSocket::kOpBinary, chunk.data(), chunk.size());
        largest = std::max(largest, ws.queuedBytes());
        if (i % 16 == 0) {
            auto tick = loop.addTimer(0, 5, [] { return true; });  // a pass that does not wait
            loop.step();
        }
    }
    return largest;
}

TEST_F(WebSocketLimitTest, APeerThatStopsReadingIsClosedOnceTheSendQueueIsFull) {
    const std::size_t standard = WebSocket::Limits{}.max_send_queue_size;
    for (const std::size_t limit : {std::size_t{1} << 20, standard}) {
        SCOPED_TRACE(limit);
        record_ = {};
        RawPeer peer(loop_);
        WebSocket::Limits limits;
        limits.max_send_queue_size = limit;
        auto ws = upgraded(peer, limits);
        // The peer has read the upgrade request and nothing after it.
        bool refused = false;
        const std::size_t largest = sendUntilRefused(loop_, *ws, 4000, refused);
        EXPECT_TRUE(refused);
        EXPECT_LE(largest, limit);
        EXPECT_EQ(record_.closes, 1);
        EXPECT_FALSE(ws->connected());
        EXPECT_EQ(ws->queuedBytes(), 0u);
        EXPECT_THROW(ws->send("late"), std::runtime_error);
        EXPECT_THAT(logText(), ::testing::HasSubstr("<Warning>: StreamSocket: more than " +
                                                    std::to_string(limit) +
                                                    " bytes wait to be sent, closing the connection"));
        EXPECT_TRUE(peer.waitClosed());
    }
}

TEST_F(WebSocketTest, TooBigCloseIsQueuedBehindWhatWaitsAndDeliveredBeforeTheConnectionEnds) {
    RawPeer peer(loop_);
    auto ws = upgraded(peer);
    // The peer stops reading until the connection is full and frames wait in the queue.
    const std::string chunk = pattern(64u << 10, 3);
    std::size_t sent = 0;
    while (ws->queuedBytes() == 0 && sent < 4000) {
        ASSERT_TRUE(ws->sendMessage(WebSocket::kOpBinary, chunk.data(), chunk.size()));
        ++sent;
    }
    ASSERT_GT(ws->queuedBytes(), 0u);
    ASSERT_TRUE(ws->sendMessage(WebSocket::kOpBinary, chunk.data(), chunk.size()));
    ++sent;
    // A message above the limit announced by its header alone.
    ASSERT_TRUE(peer.writeWithoutReading(declaredLength(0x82, (16u << 20) + 1)));
    ASSERT_TRUE(runUntil(loop_, [&] { return !ws->connected(); }));
    EXPECT_GT(ws->queuedBytes(), 0u);  // the close frame waits behind the data
    EXPECT_EQ(record_.closes, 0);

    // Once the peer reads again it gets every frame, then the close with 1009, then the end.
    std::size_t data = 0;
    std::optional<Frame> close;
    while (auto frame = peer.readFrame()) {
        if (frame->opcode == 8) {
            close = frame;
            break;
        }
        EXPECT_EQ(frame->opcode, 2);
        EXPECT_TRUE(frame->payload == chunk);
        ++data;
    }
    EXPECT_EQ(data, sent);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->payload, std::string("\x03\xf1", 2));
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_TRUE(peer.input().empty());
    ASSERT_TRUE(runUntil(loop_, [&] { return record_.closes > 0; }));
    EXPECT_EQ(record_.closes, 1);
    EXPECT_TRUE(record_.messages.empty());
}

TEST_F(WebSocketTest, AQueuedCloseThatThePeerNeverTakesEndsTheConnectionAfterTheCloseTimeout) {
    RawPeer peer(loop_);
    auto ws = upgraded(peer);
    const std::string chunk = pattern(64u << 10);
    while (ws->queuedBytes() == 0) {
        ASSERT_TRUE(ws->sendMessage(WebSocket::kOpBinary, chunk.data(), chunk.size()));
    }
    // The peer asks to close and reads nothing more: the answer cannot be written.
    ASSERT_TRUE(peer.writeWithoutReading(serverFrame(0x88, std::string("\x03\xe8", 2))));
    ASSERT_TRUE(runUntil(loop_, [&] { return !ws->connected(); }));
    advance(std::chrono::milliseconds(WebSocket::kCloseTimeout - 1));
    EXPECT_EQ(record_.closes, 0);
    advance(1ms);
    EXPECT_EQ(record_.closes, 1);
    EXPECT_EQ(ws->queuedBytes(), 0u);
}

TEST_F(WebSocketTest, MessageOfExactlyTheLimitIsDelivered) {
    RawPeer peer(loop_);
    auto ws = upgraded(peer, WebSocket::Limits{100, 65536});
    peer.write(serverFrame(0x02, pattern(60)) + serverFrame(0x89, "") +
               serverFrame(0x80, pattern(40)) + serverFrame(0x81, pattern(100)));
    ASSERT_TRUE(runUntil(loop_, [&] { return record_.messages.size() >= 2; }));
    EXPECT_EQ(record_.messages[0].second, pattern(60) + pattern(40));
    EXPECT_EQ(record_.messages[1].second, pattern(100));
    EXPECT_TRUE(ws->connected());
}

// ---- The owner destroys the WebSocket inside a callback ----

TEST_F(WebSocketTest, DestroyedInsideConnectedCallbackOnSuccessWithFramesBehindTheReply) {
    RawPeer peer(loop_);
    std::unique_ptr<WebSocket> ws;
    int calls = 0;
    ws = std::make_unique<WebSocket>(
        loop_, "127.0.0.1", peer.port(), "/",
        [&](std::optional<std::string> error) {
            ++calls;
            EXPECT_EQ(error, std::nullopt);
            ws.reset();
        },
        kHandshakeTimeout, nullptr, "");
    recordTraffic(*ws);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.readHead());
    peer.write(kSwitching + serverFrame(0x81, "never") + serverFrame(0x89, ""));
    ASSERT_TRUE(runUntil(loop_, [&] { return ws == nullptr; }));
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_EQ(peer.input(), "");  // no pong
    advance(std::chrono::milliseconds(2 * WebSocket::kPingInterval));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(record_.messages.empty());
    EXPECT_EQ(record_.closes, 0);
}

TEST_F(WebSocketTest, DestroyedInsideConnectedCallbackOnEveryError) {
    // Refused reply (with a frame behind it), handshake timeout, stream connect error, and the
    // peer closing during the handshake.
    for (const int scenario : {0, 1, 2, 3}) {
        SCOPED_TRACE(scenario);
        RawPeer peer(loop_);
        std::uint16_t port = peer.port();
        if (scenario == 2) {
            RawPeer closed(loop_);
            port = closed.port();
        }
        std::unique_ptr<WebSocket> ws;
        int calls = 0;
        ws = std::make_unique<WebSocket>(
            loop_, "127.0.0.1", port, "/",
            [&](std::optional<std::string> error) {
                ++calls;
                EXPECT_TRUE(error.has_value());
                ws.reset();
            },
            kHandshakeTimeout, nullptr, "");
        if (scenario != 2) {
            ASSERT_TRUE(peer.accept());
            ASSERT_TRUE(peer.readHead());
        }
        if (scenario == 0) {
            peer.write("HTTP/1.1 403 Forbidden\r\n\r\n" + serverFrame(0x81, "x"));
        } else if (scenario == 1) {
            advance(kHandshakeTimeout);
        } else if (scenario == 3) {
            peer.closeConnection();
        }
        ASSERT_TRUE(runUntil(loop_, [&] { return ws == nullptr; }));
        advance(2 * kHandshakeTimeout);
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(WebSocketTest, DestroyedInsideMessageCallbackStopsBeforeTheNextFrame) {
    RawPeer peer(loop_);
    auto ws = upgraded(peer);
    int calls = 0;
    ws->message_callback_ = [&](MessageType, const std::uint8_t* data, std::size_t length) {
        ++calls;
        // The owner answers, then drops the connection.
        EXPECT_TRUE(ws->send(std::string(reinterpret_cast<const char*>(data), length)));
        ws.reset();
    };
    peer.write(serverFrame(0x81, "one") + serverFrame(0x89, "p") + serverFrame(0x81, "two"));
    ASSERT_TRUE(runUntil(loop_, [&] { return ws == nullptr; }));
    EXPECT_TRUE(peer.waitClosed());
    std::string& input = peer.input();
    const auto reply = takeFrame(input);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, "one");
    EXPECT_EQ(input, "");  // no pong
    EXPECT_EQ(calls, 1);
}

TEST_F(WebSocketTest, DestroyedInsideCloseCallback) {
    // Peer close, protocol error, answered close frame, message above the limit, and a failed
    // write of the ping timer.
    for (const int scenario : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(scenario);
        record_ = {};
        RawPeer peer(loop_);
        auto ws = upgraded(peer, WebSocket::Limits{100, 65536});
        int closes = 0;
        ws->close_callback_ = [&] {
            ++closes;
            ws.reset();
        };
        switch (scenario) {
            case 0:
                peer.closeConnection();
                break;
            case 1:
                peer.write(serverFrame(0x83, "") + serverFrame(0x81, "x"));
                break;
            case 2:
                peer.write(serverFrame(0x88, "\x03\xe8") + serverFrame(0x81, "x"));
                break;
            case 3:
                peer.write(serverFrame(0x82, pattern(101)) + serverFrame(0x81, "x"));
                break;
            case 4:
                // The reset is not read before the timer's write finds it.
                peer.reset();
                clock_.advance(std::chrono::milliseconds(WebSocket::kPingInterval));
                break;
        }
        ASSERT_TRUE(runUntil(loop_, [&] { return ws == nullptr; }));
        advance(std::chrono::milliseconds(2 * WebSocket::kPingInterval));
        EXPECT_EQ(closes, 1);
        EXPECT_TRUE(record_.messages.empty());
    }
}

TEST_F(WebSocketTest, DestroyedInsideSendCompletion) {
    RawPeer peer(loop_);
    auto ws = upgraded(peer);
    int done = 0;
    // Written at once: the completion runs inside the call, which then reports the WebSocket
    // gone.
    EXPECT_FALSE(ws->send("bye", [&] {
        ++done;
        ws.reset();
    }));
    EXPECT_EQ(done, 1);
    EXPECT_EQ(ws, nullptr);
    EXPECT_TRUE(peer.waitClosed());
    const auto frame = takeFrame(peer.input());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, "bye");
}

// ---- The ping of the client ----

TEST_F(WebSocketTest, SendsAPingEveryFiveMinutesWithoutTraffic) {
    RawPeer peer(loop_);
    auto ws = upgraded(peer);
    // Time spent since the last ping, answering it.
    std::chrono::milliseconds since(0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        advance(std::chrono::milliseconds(WebSocket::kPingInterval - 1) - since);
        EXPECT_EQ(peer.input(), "");
        advance(1ms);
        const auto ping = peer.readFrame();
        ASSERT_TRUE(ping);
        EXPECT_TRUE(ping->fin);
        EXPECT_EQ(ping->opcode, 9);
        EXPECT_TRUE(ping->masked);
        EXPECT_EQ(ping->payload, std::string(1, '\0'));
        EXPECT_EQ(peer.input(), "");
        // Answered as late as it may be; the message behind the pong tells when it has been
        // read.
        advance(std::chrono::milliseconds(WebSocket::kPongTimeout - 1));
        record_.messages.clear();
        peer.write(serverFrame(0x8A, ping->payload) + serverFrame(0x81, "read"));
        ASSERT_TRUE(runUntil(loop_, [&] { return !record_.messages.empty(); }));
        advance(1ms);
        EXPECT_TRUE(ws->connected());
        since = std::chrono::milliseconds(WebSocket::kPongTimeout);
    }
    EXPECT_EQ(record_.closes, 0);
}

TEST_F(WebSocketLimitTest, APingWithoutAnswerClosesTheConnection) {
    struct Case {
        std::string name;
        // What the peer sends after the ping, before the pong timeout.
        std::string answer;
        bool closes;
    };
    // Every answer is followed by a message, which tells when the answer has been read.
    const std::vector<Case> cases = {
        {"a message is not an answer", "", true},
        {"a ping of the peer is not an answer", serverFrame(0x89, "?"), true},
        {"a pong with another payload", serverFrame(0x8A, "other"), false},
        {"an empty pong", serverFrame(0x8A, ""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record_ = {};
        RawPeer peer(loop_);
        auto ws = upgraded(peer);
        advance(std::chrono::milliseconds(WebSocket::kPingInterval));
        const auto ping = peer.readFrame();
        ASSERT_TRUE(ping);
        ASSERT_EQ(ping->opcode, 9);
        peer.write(c.answer + serverFrame(0x81, "busy"));
        ASSERT_TRUE(runUntil(loop_, [&] { return !record_.messages.empty(); }));
        advance(std::chrono::milliseconds(WebSocket::kPongTimeout - 1));
        EXPECT_EQ(record_.closes, 0);
        EXPECT_TRUE(ws->connected());
        advance(1ms);
        EXPECT_EQ(record_.closes, c.closes ? 1 : 0);
        EXPECT_EQ(ws->connected(), !c.closes);
        if (c.closes) {
            EXPECT_TRUE(peer.waitClosed());
            EXPECT_THAT(logText(), ::testing::HasSubstr(
                                       "<Warning>: WebSocket: no answer to a ping within " +
                                       std::to_string(WebSocket::kPongTimeout) +
                                       " ms, closing the connection"));
        }
    }
}

TEST_F(WebSocketTest, APeerThatStopsReadingMissesThePongTimeoutEvenWithThePingUnsent) {
    RawPeer peer(loop_);
    auto ws = upgraded(peer);
    const std::string chunk = pattern(64u << 10);
    while (ws->queuedBytes() == 0) {
        ASSERT_TRUE(ws->sendMessage(WebSocket::kOpBinary, chunk.data(), chunk.size()));
    }
    advance(std::chrono::milliseconds(WebSocket::kPingInterval));
    advance(std::chrono::milliseconds(WebSocket::kPongTimeout));
    EXPECT_EQ(record_.closes, 1);
    EXPECT_FALSE(ws->connected());
    EXPECT_EQ(ws->queuedBytes(), 0u);
}

// ---- Server side of a connection ----

TEST_F(WebSocketTest, AdoptedUpgradedStreamSendsUnmaskedFrames) {
    RawPeer peer(loop_);
    int connected = 0;
    auto stream = std::make_unique<QD::StreamSocket>(
        loop_, peer.connectedSocket(), [&](std::optional<std::string> error) {
            EXPECT_EQ(error, std::nullopt);
            ++connected;
        },
        nullptr, "");
    ASSERT_TRUE(runUntil(loop_, [&] { return connected == 1; }));
    ASSERT_TRUE(peer.accept());
    // Bytes that wait before the WebSocket exists reach the callbacks set after construction.
    peer.write(serverFrame(0x81, "hello", std::array<std::uint8_t, 4>{5, 6, 7, 8}));
    runFor(loop_, 20ms);
    WebSocket ws(WebSocket::PrivateCtorTag{}, loop_, std::move(stream));
    recordTraffic(ws);
    EXPECT_TRUE(ws.connected());
    ASSERT_TRUE(runUntil(loop_, [&] { return !record_.messages.empty(); }));
    EXPECT_EQ(record_.messages[0], std::make_pair(MessageType::Text, std::string("hello")));
    EXPECT_TRUE(ws.send("hi"));
    ASSERT_TRUE(peer.waitFor([&] { return peer.input().size() >= 4; }));
    EXPECT_EQ(peer.input(), std::string("\x81\x02hi"));
}

// ---- Random input ----

TEST_F(WebSocketTest, RandomInputNeverBreaksTheReceiver) {
    std::mt19937 random(20240613);
    const auto randomFrame = [&] {
        static const std::uint8_t firsts[] = {0x81, 0x82, 0x01, 0x02, 0x00, 0x80, 0x88,
                                              0x89, 0x8A, 0x83, 0x09, 0xC1, 0x71};
        std::string payload = pattern(random() % 300, random());
        std::optional<std::array<std::uint8_t, 4>> key;
        if (random() % 2 == 0) {
            key = std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(random()), 1, 2, 3};
        }
        std::string frame = serverFrame(firsts[random() % std::size(firsts)], payload, key);
        if (random() % 8 == 0) {
            frame[random() % frame.size()] = static_cast<char>(random());
        }
        return frame;
    };
    for (int run = 0; run < 60; ++run) {
        SCOPED_TRACE(run);
        record_ = {};
        RawPeer peer(loop_);
        auto ws = upgraded(peer, WebSocket::Limits{512, 65536});
        std::string wire;
        for (int i = 0; i < 20; ++i) {
            wire += random() % 10 == 0 ? pattern(random() % 16, random()) : randomFrame();
        }
        std::size_t at = 0;
        while (at < wire.size() && !peer.ended()) {
            const std::size_t piece = std::min<std::size_t>(1 + random() % 64, wire.size() - at);
            if (!peer.write(std::string_view(wire).substr(at, piece))) {
                break;
            }
            at += piece;
            stepOnce();
        }
        runFor(loop_, 10ms);
        EXPECT_LE(record_.closes, 1);
        EXPECT_EQ(record_.closes == 1, !ws->connected());
        for (const auto& message : record_.messages) {
            EXPECT_LE(message.second.size(), 512u);
        }
    }
}

// ---- Against the WebSocket server of python3-websockets ----

class WebSocketServerTest : public WebSocketTest, public ::testing::WithParamInterface<bool> {
protected:
    bool tls() const { return GetParam(); }

    std::unique_ptr<WebSocket> openOn(TestWebSocketServer& server, const std::string& path,
                                      WebSocket::Limits limits = {}) {
        return open(tls() ? "ws.test" : "127.0.0.1", server.port(), path,
                    tls() ? trusting_ : nullptr, limits);
    }

    std::unique_ptr<TestWebSocketServer> startServer() {
        std::optional<QD::Test::Credential> credential;
        if (tls()) {
            credential = ca_.issue("ws", {"ws.test"});
        }
        return std::make_unique<TestWebSocketServer>(credential);
    }

    // Runs the loop until the server has printed `line`.
    bool waitLine(TestWebSocketServer& server, const std::string& line) {
        return runUntil(loop_, [&] {
            while (auto next = server.nextLine(0ms)) {
                lines_.push_back(*next);
            }
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }

    std::vector<std::string> lines_;
};

INSTANTIATE_TEST_SUITE_P(Modes, WebSocketServerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

TEST_P(WebSocketServerTest, TextAndBinaryRoundTrips) {
    auto server = startServer();
    auto ws = openOn(*server, "/echo");
    ASSERT_TRUE(waitConnected());
    ASSERT_EQ(record_.error, std::nullopt);
    for (const std::size_t size : {std::size_t{0}, std::size_t{125}, std::size_t{126},
                                   std::size_t{65535}, std::size_t{65536}, kMiB}) {
        for (const bool text : {true, false}) {
            SCOPED_TRACE(::testing::Message() << size << (text ? " text" : " binary"));
            record_.messages.clear();
            const std::string payload = pattern(size, size + text);
            if (text) {
                ws->send(payload);
            } else {
                ws->sendMessage(WebSocket::kOpBinary, payload.data(), payload.size());
            }
            ASSERT_TRUE(runUntil(loop_, [&] { return !record_.messages.empty(); }));
            EXPECT_EQ(record_.messages[0].first, text ? MessageType::Text : MessageType::Binary);
            EXPECT_TRUE(record_.messages[0].second == payload);
        }
    }
    EXPECT_EQ(record_.closes, 0);
}

TEST_P(WebSocketServerTest, FragmentedMessageWithAPingInTheMiddle) {
    auto server = startServer();
    auto ws = openOn(*server, "/fragmented");
    ASSERT_TRUE(waitConnected());
    ASSERT_EQ(record_.error, std::nullopt);
    ws->send("go");
    // The rest of the message follows only once the ping inside it has been answered.
    ASSERT_TRUE(waitLine(*server, "pong mid"));
    ASSERT_TRUE(runUntil(loop_, [&] { return !record_.messages.empty(); }));
    runFor(loop_, 20ms);
    ASSERT_EQ(record_.messages.size(), 1u);
    EXPECT_EQ(record_.messages[0], std::make_pair(MessageType::Text, std::string("abcdefghi")));
    EXPECT_TRUE(ws->connected());
}

TEST_P(WebSocketServerTest, ServerCloseIsEchoedWithItsStatus) {
    auto server = startServer();
    auto ws = openOn(*server, "/close/4001");
    ASSERT_TRUE(waitConnected());
    ASSERT_EQ(record_.error, std::nullopt);
    ASSERT_TRUE(waitLine(*server, "closed 4001"));
    ASSERT_TRUE(runUntil(loop_, [&] { return record_.closes > 0; }));
    runFor(loop_, 20ms);
    EXPECT_EQ(record_.closes, 1);
    EXPECT_FALSE(ws->connected());
}

TEST_P(WebSocketServerTest, MessagesAboveTheLimitCloseWithStatus1009) {
    auto server = startServer();
    struct Case {
        std::string path;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"/binary/1024", true},
        {"/fragments/512/2", true},
        {"/binary/1025", false},
        {"/fragments/600/2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        record_ = {};
        lines_.clear();
        auto ws = openOn(*server, c.path, WebSocket::Limits{1024, 65536});
        ASSERT_TRUE(waitConnected());
        ASSERT_EQ(record_.error, std::nullopt);
        if (c.delivered) {
            ASSERT_TRUE(runUntil(loop_, [&] { return !record_.messages.empty(); }));
            EXPECT_EQ(record_.messages[0].first, MessageType::Binary);
            EXPECT_EQ(record_.messages[0].second.size(), 1024u);
            ws.reset();
            EXPECT_TRUE(waitLine(*server, "closed 1006"));
        } else {
            EXPECT_TRUE(waitLine(*server, "closed 1009"));
            EXPECT_TRUE(runUntil(loop_, [&] { return record_.closes == 1; }));
            EXPECT_TRUE(record_.messages.empty());
        }
    }
}

TEST_P(WebSocketServerTest, PingEveryFiveMinutesOnTheInjectedClock) {
    auto server = startServer();
    auto ws = openOn(*server, "/echo");
    ASSERT_TRUE(waitConnected());
    ASSERT_EQ(record_.error, std::nullopt);
    // Time spent since the last ping, waiting out the pong timeout.
    std::chrono::milliseconds since(0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        lines_.clear();
        record_.messages.clear();
        advance(std::chrono::milliseconds(WebSocket::kPingInterval - 1) - since);
        // An early ping would be sent in the loop passes that advance ran; 100 ms more let it reach
        // the server on an idle machine. Load can only hide an early ping, never fail a correct one.
        EXPECT_EQ(server->nextLine(100ms), std::nullopt);
        advance(1ms);
        EXPECT_TRUE(waitLine(*server, "ping 00"));
        // The server's pong comes before the echo of a message sent after the ping; only then
        // may the clock pass the pong timeout.
        ws->send("after the ping");
        ASSERT_TRUE(runUntil(loop_, [&] { return !record_.messages.empty(); }));
        advance(std::chrono::milliseconds(WebSocket::kPongTimeout));
        EXPECT_TRUE(ws->connected());
        since = std::chrono::milliseconds(WebSocket::kPongTimeout);
    }
    record_.messages.clear();
    // The server's pongs leave the connection as it was.
    ws->send("still here");
    ASSERT_TRUE(runUntil(loop_, [&] { return !record_.messages.empty(); }));
    EXPECT_EQ(record_.messages[0].second, "still here");
    EXPECT_EQ(record_.closes, 0);
}

}  // namespace
