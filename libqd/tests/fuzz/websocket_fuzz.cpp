// Bytes from a WebSocket server: the upgrade reply and then frames. The first input byte chooses
// whether a valid upgrade reply goes first, so that most inputs reach the frame parser.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "qd/eventloop.h"
#include "qd/socket.h"
#include "qd/websocket.h"
#include "manualclock.h"
#include "testloop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static QD::Test::ManualClock clock;
    static QD::EventLoop loop(clock);

    auto [client, server] = QD::Socket::socketPair(SOCK_STREAM);
    bool closed = false;
    bool failed = false;
    std::size_t received = 0;
    auto socket = std::make_unique<QD::WebSocket>(
        loop, std::move(client), "orchestrator.test", "/ws",
        [&](std::optional<std::string> error) { failed = error.has_value(); }, std::chrono::milliseconds(0),
        nullptr, QD::WebSocketLimits{});
    socket->message_callback_ = [&](QD::WebSocket::MessageType, const std::uint8_t*, std::size_t length) {
        received += length;
    };
    socket->close_callback_ = [&] { closed = true; };

    std::string input;
    if (data[0] & 1) {
        input = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    }
    input.append(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)!::send(server.fd(), input.data(), input.size(), QD::kSendFlags);
    ::shutdown(server.fd(), SHUT_WR);

    QD::Test::runUntil(loop, [&] { return closed || failed; }, std::chrono::seconds(2));
    socket.reset();
    // Drain whatever the client wrote so the next input starts clean.
    char sink[4096];
    while (::recv(server.fd(), sink, sizeof(sink), MSG_DONTWAIT) > 0) {
    }
    return 0;
}
