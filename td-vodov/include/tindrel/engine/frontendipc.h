#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "qd/secretallocator.h"

namespace QD {

// The control channel to the app: one JSON object {"args", "cmd"} per line, written compact and
// ended by a single line feed. Incoming commands go to the handler registered under their name;
// a handler returns true to stay registered and false to be removed after this call.
//
// Threads: the handler table and the receiving side belong to the node thread (the event-loop
// thread). sendCommand may be called from any thread; each line leaves in one piece.
class FrontendIPC {
public:
    // Takes the command's "args"; returns whether to stay registered.
    using Callback = std::function<bool(const nlohmann::json&)>;

    // An unfinished line that grows beyond this many bytes is dropped, up to its line feed.
    static constexpr std::size_t kMaxLineLength = 1024 * 1024;

    // The process-wide channel, made on first use and destroyed at process exit.
    static FrontendIPC& instance();

    virtual ~FrontendIPC();

    FrontendIPC(const FrontendIPC&) = delete;
    FrontendIPC& operator=(const FrontendIPC&) = delete;

    // Registers `callback` under `name` unless the name has a handler already: the first
    // registration wins and a later one is dropped.
    void addCallback(std::string_view name, Callback callback);
    // Removes every handler.
    void clearCallbacks();
    bool hasCallback(std::string_view name) const;

    // Sends {"args": args, "cmd": name} as one line. Any thread.
    void sendCommand(std::string_view name, nlohmann::json args);

    // Bytes read from the channel: every complete line is handled, in order; the rest is kept
    // until its line feed arrives.
    void queueReceivedData(std::string_view data);
    // One complete line without its line feed. A line that is no JSON object with a string
    // "cmd" and, for a handled command, an "args" member, and any JSON error that the handler
    // raises, is logged as a warning and dropped. Every other exception from a handler passes.
    void handleMessage(std::string_view line);

    // Writes `line` and a line feed.
    virtual void send(std::string_view line) = 0;

protected:
    FrontendIPC();

    // Forgets a partly received line.
    void resetReceiveBuffer();

private:
    struct Entry {
        std::shared_ptr<Callback> callback;
        std::uint64_t id = 0;
    };

    std::unordered_map<std::string, Entry> callbacks_;
    std::uint64_t last_callback_id_ = 0;
    // Received bytes that do not form a complete line yet; they may hold a PIN or a password.
    SecretString buffer_;
    // Set while the rest of an overlong line is skipped.
    bool discarding_ = false;
};

}  // namespace QD
