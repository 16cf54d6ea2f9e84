#pragma once

#include <openssl/err.h>

#include <stdexcept>
#include <string>

namespace QD {

// The reason text of the first error on this thread's OpenSSL error queue.
inline std::string openSSLErrorText() {
    const unsigned long code = ERR_peek_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : "Unknown error";
}

// Throws std::runtime_error with `text` after emptying this thread's error queue, so that a
// failure leaves nothing behind for later calls on the same thread (TLS reads the queue to
// classify its own errors).
[[noreturn]] inline void throwCryptoError(const char* text) {
    ERR_clear_error();
    throw std::runtime_error(text);
}

}  // namespace QD
