#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "tindrel/engine/conntuple.h"

namespace QD {

// One connection event of a logged connection, as the metrics report carries it.
struct ConnectionLogEntry {
    enum Event : std::uint32_t {
        ConnectionEstablished = 0,  // the responder's SYN+ACK while opening
        ConnectionEnded = 1,        // FIN or RST while established
        TerminatedByPolicy = 2,     // a new policy set no longer admits the connection
        ConnectionRefused = 3,      // FIN or RST while opening
        ConnectionTimedOut = 4,     // an opening connection expired
    };

    std::uint32_t event = 0;
    // The connection's key with its initiator as source.
    ConnTuple tuple;
    // Bytes from the initiator, and bytes towards it.
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::chrono::system_clock::time_point timestamp;

    // The event's name in the metrics report ("connection_established" and so on); "unknown" for
    // a value that is no event.
    static std::string_view eventText(std::uint32_t event) noexcept;
};

}  // namespace QD
