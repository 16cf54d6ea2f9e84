#pragma once

#include <cstdint>
#include <exception>

namespace QD {

// Raised by the handshake parsers when they reject a message. Carries only its code; `what` is the
// fixed text of the code, empty for codes it does not know.
class HandshakeError : public std::exception {
public:
    enum Code : std::uint32_t {
        kHelloSignature = 0,
        kKeyExchangeSignature = 1,
        kInvalidChallenge = 2,
        kInvalidRegistrationToken = 3,
        kAlreadyRegistered = 4,
        kNoPublicKey = 5,
        kUnknownExtension = 6,
        kExtensionSignature = 7,
        kExtensionFromFuture = 8,
        kExtensionExpired = 9,
    };

    explicit HandshakeError(std::uint32_t code) noexcept : code_(code) {}

    std::uint32_t code() const noexcept { return code_; }
    const char* what() const noexcept override;

    // The text of `code`; "" when the code is above 9.
    static const char* text(std::uint32_t code) noexcept;

private:
    std::uint32_t code_;
};

}  // namespace QD
