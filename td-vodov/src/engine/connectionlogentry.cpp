/*
 * Gives each connection event its fixed name for the log; a number without a case yields "unknown"
 * instead of failing, and the views stay valid because they refer to literals.
 */
#include "tindrel/engine/connectionlogentry.h"

namespace QD {

std::string_view ConnectionLogEntry::eventText(std::uint32_t event) noexcept {
    switch (event) {
        case ConnectionEstablished:
            return "connection_established";
        case ConnectionEnded:
            return "connection_ended";
        case TerminatedByPolicy:
            return "terminated_by_policy";
        case ConnectionRefused:
            return "connection_refused";
        case ConnectionTimedOut:
            return "connection_timed_out";
        default:
            return "unknown";
    }
}

}  // namespace QD
