/*
 * Computes the digest in a single call, keeping no state between calls.
 */
#include <openssl/sha.h>

#include "qd/crypto.h"

namespace QD::Crypto::SHA256 {

Hash hash(const void* data, std::size_t length) {
    Hash result;
    ::SHA256(static_cast<const unsigned char*>(data), length, result.data());
    return result;
}

}  // namespace QD::Crypto::SHA256
