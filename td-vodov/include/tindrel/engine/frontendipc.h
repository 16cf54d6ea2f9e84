#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "qd/loglimiter.h"
#include "qd/secretallocator.h"
#include "tindrel/engine/secretjson.h"

namespace QD {

// The control channel to the app: one JSON object {"args", "cmd"} per line, written compact and
// ended by a single line feed. Incoming commands go to the handler registered under their name;
// a handler returns true to stay registered and false to be removed after this call.
//
// Received lines may carry a PIN or a proxy password: they are parsed into SecretJson, whose
// memory is overwritten when it goes, and handlers see "args" in that type.
//
// Threads: the handler table and the receiving side belong to the node thread (the event-loop
// thread). sendCommand may be called from any thread; each line leaves in one piece.
class FrontendIPC {
public:
    // Takes the command's "args"; returns whether to stay registered.
    using Callback = std::function<bool(const SecretJson&)>;

    // An unfinished line that grows beyond this many bytes is dropped, up to its line feed.
    static constexpr std::size_t kMaxLineLength = 1024 * 1024;
    // What one line may cost while it is parsed, since every value takes tens of bytes of memory
    // for the few bytes of its text: arrays and objects nest at most kMaxDepth deep, and a line
    // holds at most kMinValues values and one more for every kBytesPerValue bytes. The app's
    // commands nest two deep and hold a few values each, and long lists (a status with its peers,
    // a list of credentials) take more than 15 bytes per value. A line beyond that is dropped
    // with a warning.
    static constexpr std::size_t kMaxDepth = 32;
    static constexpr std::size_t kMinValues = 256;
    static constexpr std::size_t kBytesPerValue = 16;
    // Warnings about one kind of bad input (lines that do not parse, unknown commands, overlong
    // lines, lines that would cost too much) that reach the log per period; the others are
    // counted, and the count is logged before the next one that is written.
    static constexpr std::size_t kWarningBurst = 20;
    static constexpr std::chrono::seconds kWarningPeriod{10};

    // The process-wide channel, made on first use and destroyed at process exit.
    static FrontendIPC& instance();

    virtual ~FrontendIPC();

    FrontendIPC(const FrontendIPC&) = delete;
    FrontendIPC& operator=(const FrontendIPC&) = delete;

    // Registers `callback` under `name` unless the name has a handler already: the first
    // registration wins and a later one is dropped.
    void addCallback(std::string_view name, Callback callback);
    // The same for a function object, which must take SecretJson: one that took nlohmann::json
    // would be handed a converted copy whose strings nobody overwrites.
    template <typename F>
        requires(!std::is_same_v<std::decay_t<F>, Callback>)
    void addCallback(std::string_view name, F callback) {
        static_assert(!takesPlainJson<F>, "a control-channel handler takes const SecretJson&");
        addCallback(name, Callback(std::move(callback)));
    }
    // Removes every handler.
    void clearCallbacks();
    bool hasCallback(std::string_view name) const;

    // Sends {"args": args, "cmd": name} as one line. Any thread.
    void sendCommand(std::string_view name, nlohmann::json args);

    // Bytes read from the channel: every complete line is handled, in order; the rest is kept
    // until its line feed arrives.
    void queueReceivedData(std::string_view data);
    // The same in two steps, for a reader that serves other work between batches of lines:
    // appendReceivedData keeps the bytes, handleReceivedLines handles at most `maxLines` of the
    // complete lines kept and tells whether complete lines are left.
    void appendReceivedData(std::string_view data);
    bool handleReceivedLines(std::size_t maxLines);
    // Whether a complete line waits to be handled.
    bool hasCompleteLine() const noexcept { return line_feeds_ != 0; }
    // One complete line without its line feed. A line that is no JSON object with a string
    // "cmd" and, for a handled command, an "args" member, and any JSON error that the handler
    // raises, is logged as a warning and dropped; so is a line that nests deeper or holds more
    // values than its bounds allow (kMaxDepth and the others), as soon as it does. Every other
    // exception from a handler passes.
    void handleMessage(std::string_view line);

    // Writes `line` and a line feed.
    virtual void send(std::string_view line) = 0;

protected:
    FrontendIPC();

    // Forgets a partly received line, and overwrites it.
    void resetReceiveBuffer();
    // The time by which warnings are limited; the steady clock unless a channel has its own.
    virtual LogLimiter::TimePoint now() const;

private:
    template <typename>
    struct FirstParameter {
        using type = void;
    };
    template <typename C, typename R, typename A>
    struct FirstParameter<R (C::*)(A) const> {
        using type = std::decay_t<A>;
    };
    template <typename C, typename R, typename A>
    struct FirstParameter<R (C::*)(A)> {
        using type = std::decay_t<A>;
    };
    template <typename C, typename R, typename A>
    struct FirstParameter<R (C::*)(A) const noexcept> {
        using type = std::decay_t<A>;
    };
    template <typename C, typename R, typename A>
    struct FirstParameter<R (C::*)(A) noexcept> {
        using type = std::decay_t<A>;
    };
    template <typename F>
    static constexpr bool takesPlainJson = [] {
        if constexpr (requires { &F::operator(); }) {
            return std::is_same_v<typename FirstParameter<decltype(&F::operator())>::type, nlohmann::json>;
        } else {
            return false;
        }
    }();

    struct Entry {
        std::shared_ptr<Callback> callback;
        std::uint64_t id = 0;
    };

    // Whether a warning of the kind that `limiter` counts may be written now; logs how many of
    // that kind were dropped before it.
    bool warningAllowed(LogLimiter& limiter);
    void dropOverlongLine();
    void dropCostlyLine(std::size_t length, const SecretJsonBoundsError& error);
    // What a line of `length` bytes may hold.
    static SecretJsonBounds lineBounds(std::size_t length) noexcept;
    // Overwrites buffer_ from `from` up to `to`.
    void wipeReceived(std::size_t from, std::size_t to) noexcept;

    std::unordered_map<std::string, Entry> callbacks_;
    std::uint64_t last_callback_id_ = 0;
    // Received bytes not handled yet, from buffer_position_ on: complete lines waiting for their
    // turn, then the start of a line whose line feed has not arrived.
    // They may hold a PIN or a password: what lies before buffer_position_, and what lies beyond
    // the end, is always overwritten.
    SecretString buffer_;
    std::size_t buffer_position_ = 0;
    // Line feeds in the part of buffer_ not handled yet.
    std::size_t line_feeds_ = 0;
    // Set while the rest of an overlong line is skipped.
    bool discarding_ = false;
    LogLimiter parse_warnings_{"FrontendIPC", kWarningBurst, kWarningPeriod};
    LogLimiter unhandled_warnings_{"FrontendIPC", kWarningBurst, kWarningPeriod};
    LogLimiter overlong_warnings_{"FrontendIPC", kWarningBurst, kWarningPeriod};
    LogLimiter costly_warnings_{"FrontendIPC", kWarningBurst, kWarningPeriod};
};

}  // namespace QD
