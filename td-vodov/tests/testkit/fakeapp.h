#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace QD::Testkit {

// The app's end of the control channel for tests: listens on an ephemeral port of 127.0.0.1,
// accepts one connection at a time and exchanges lines on it. Every wait is bounded.
class FakeApp {
public:
    FakeApp();
    ~FakeApp();
    FakeApp(const FakeApp&) = delete;
    FakeApp& operator=(const FakeApp&) = delete;

    std::uint16_t port() const noexcept { return port_; }

    // Accepts the next connection (an earlier one is closed). False when none comes in time.
    bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool connected() const noexcept { return connection_ != -1; }
    // Closes the listening socket: connecting to the port is refused afterwards.
    void stopListening();

    // Writes raw bytes; false when the connection is gone.
    bool write(std::string_view bytes);
    // Writes {"args": args, "cmd": name} and a line feed.
    bool sendCommand(std::string_view name, const nlohmann::json& args);
    // Plays an app that has stopped reading: shrinks the connection's receive buffer, then
    // writes `chunk` again and again, reading nothing, until `limit` bytes are written, the
    // connection fails, or it has taken nothing for `patience`. Returns the bytes written.
    std::size_t floodWithoutReading(std::string_view chunk, std::size_t limit,
                                    std::chrono::milliseconds patience);

    // The next line without its line feed; empty on time-out or at the end of the stream.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next line, parsed.
    std::optional<nlohmann::json> readMessage(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads until the command `name` comes and returns its whole message; the messages read on
    // the way are kept in skipped().
    std::optional<nlohmann::json> waitFor(std::string_view name,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
    const std::vector<nlohmann::json>& skipped() const noexcept { return skipped_; }
    // Whether the extension closed the connection within `timeout`; lines that arrive first are
    // kept in skipped().
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool ended() const noexcept { return ended_; }
    // Closes the connection from the app's side.
    void closeConnection();

private:
    int listener_ = -1;
    int connection_ = -1;
    std::uint16_t port_ = 0;
    std::string buffer_;
    bool ended_ = false;
    std::vector<nlohmann::json> skipped_;
};

}  // namespace QD::Testkit
