#include <climits>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "qd/crypto.h"
#include "opensslerrors.h"

namespace QD::Crypto {

void randomizeBuffer(void* buffer, std::size_t length) {
    auto* cursor = static_cast<unsigned char*>(buffer);
    // The generator takes an int count; larger requests are filled in pieces.
    while (length > 0) {
        const std::size_t piece = length < static_cast<std::size_t>(INT_MAX) ? length : INT_MAX;
        if (RAND_bytes(cursor, static_cast<int>(piece)) != 1) {
            throwCryptoError("Failed to generate random bytes");
        }
        cursor += piece;
        length -= piece;
    }
}

}  // namespace QD::Crypto
