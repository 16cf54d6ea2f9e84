// What a security key returns in an assertion: the CBOR-wrapped authenticator data and the DER
// signature, decoded as the identity decodes them. The second bit of the first byte wraps the rest
// in a well-formed frame (a CBOR byte string; a DER sequence of two integers cut where the next
// byte says) so that the checks behind the framing are reached too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "qd/crypto.h"
#include "tindrel/identity/fidoaccess.h"

namespace {

void checkAuthenticatorData(const std::vector<std::uint8_t>& input) {
    try {
        const QD::FIDOAuthenticatorData authData =
            QD::decodeFIDOAuthenticatorData(input.data(), input.size());
        // Accepted only as one CBOR byte string of 37 bytes, kept byte for byte: with a definite
        // length, the bytes end the input after their header.
        if (input.size() < 1 + authData.size() || (input[0] & 0xe0) != 0x40) {
            __builtin_trap();
        }
        if (input[0] != 0x5f && std::memcmp(input.data() + input.size() - authData.size(),
                                            authData.data(), authData.size()) != 0) {
            __builtin_trap();
        }
    } catch (const nlohmann::json::exception&) {
    } catch (const std::runtime_error&) {
    }
}

void checkSignature(const std::vector<std::uint8_t>& input) {
    const auto signature = QD::decodeFIDOSignature(input.data(), input.size());
    if (!signature) {
        return;
    }
    // What was accepted reads back the same after a round through DER.
    std::uint8_t der[80];
    const std::size_t derLength = QD::Crypto::Secp256R1::detail::signatureToDER(*signature, der);
    const auto again = QD::decodeFIDOSignature(der, derLength);
    if (!again || *again != *signature) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const bool authData = (data[0] & 1) != 0;
    const bool framed = (data[0] & 2) != 0;
    const std::uint8_t split = data[1];
    std::vector<std::uint8_t> body(data + 2, data + size);
    if (framed && authData && body.size() < 256) {
        body.insert(body.begin(), {0x58, static_cast<std::uint8_t>(body.size())});
    } else if (framed && !authData && body.size() < 120) {
        const std::size_t rLength = std::min<std::size_t>(split, body.size());
        std::vector<std::uint8_t> der{0x30, static_cast<std::uint8_t>(body.size() + 4), 0x02,
                                      static_cast<std::uint8_t>(rLength)};
        der.insert(der.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(rLength));
        der.insert(der.end(), {0x02, static_cast<std::uint8_t>(body.size() - rLength)});
        der.insert(der.end(), body.begin() + static_cast<std::ptrdiff_t>(rLength), body.end());
        body = std::move(der);
    }
    if (authData) {
        checkAuthenticatorData(body);
    } else {
        checkSignature(body);
    }
    return 0;
}
