/*
 * Turns a numeric handshake error code into the fixed text that what() returns.
 */
#include "tindrel/engine/handshakeerror.h"

#include <iterator>

namespace QD {

const char* HandshakeError::text(std::uint32_t code) noexcept {
    // A text's position is its code, 2 being the invalid challenge, so inserting or reordering
    // entries changes what existing codes say.
    static constexpr const char* kTexts[] = {
        "Failed to verify Hello",
        "Failed to verify KeyExchange",
        "Received invalid challenge",
        "Received invalid registration token",
        "Received registration request when a public key is already set",
        "Received Hello but no public key has been set",
        "Unknown signing extension received",
        "Failed to verify signing extension",
        "Received signing extension timestamp too far in the future",
        "Received expired signing extension",
    };
    // Codes from 10 up give an empty string, not null.
    return code < std::size(kTexts) ? kTexts[code] : "";
}

const char* HandshakeError::what() const noexcept { return text(code_); }

}  // namespace QD
