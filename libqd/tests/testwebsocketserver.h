#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "testcerts.h"

namespace QD::Test {

// The WebSocket server of python3-websockets, scripted by websocket_server.py, on 127.0.0.1 with
// a port of its own; with a credential it speaks TLS. What the script prints (pings it received,
// close codes) is read back line by line.
class TestWebSocketServer {
public:
    explicit TestWebSocketServer(std::optional<Credential> tls = std::nullopt);
    ~TestWebSocketServer();
    TestWebSocketServer(const TestWebSocketServer&) = delete;
    TestWebSocketServer& operator=(const TestWebSocketServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The next line the server prints, or nothing when none comes within `timeout`.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout);

private:
    void stop();

    std::string dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::uint16_t port_ = 0;
};

}  // namespace QD::Test
