/*
 * Derives keys with HKDF over SHA-512 in two separate steps: extract condenses input key material
 * and an optional salt into a PRK, and expand stretches that PRK to the length the caller asks
 * for, bound to an info string. Each step keeps its own context per thread, so calls need no lock
 * between them.
 */
#include <climits>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "qd/crypto.h"
#include "opensslerrors.h"

namespace QD::Crypto::HKDF {

namespace {

constexpr const char* kContextError = "Failed to setup HKDF context";

// OpenSSL takes these lengths as int; a size of 2147483648 would turn negative in the cast, so it
// throws instead.
int intSize(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throwCryptoError(kContextError);
    }
    return static_cast<int>(size);
}

// OpenSSL reports failure as 0 or as a negative value, so testing for 0 alone would miss some
// failures.
void check(int result) {
    if (result <= 0) {
        throwCryptoError(kContextError);
    }
}

// A derivation context of this thread, made on first use and freed when the thread ends.
RAIIHolder<EVP_PKEY_CTX*> newContext() {
    return {EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free};
}

}  // namespace

PRK extract(const unsigned char* ikm, std::size_t ikmLength, const unsigned char* salt, std::size_t saltLength) {
    thread_local RAIIHolder<EVP_PKEY_CTX*> pctx = newContext();
    EVP_PKEY_CTX* ctx = pctx.value();
    if (ctx == nullptr) {
        throwCryptoError(kContextError);
    }
    PRK result;
    std::size_t length = result.size();
    // Starting afresh drops what an earlier call on this thread set, so a call without a salt
    // cannot pick up the previous one's.
    check(EVP_PKEY_derive_init(ctx));
    check(EVP_PKEY_CTX_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY));
    check(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha512()));
    if (salt != nullptr && saltLength != 0) {
        check(EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt, intSize(saltLength)));
    }
    check(EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm, intSize(ikmLength)));
    check(EVP_PKEY_derive(ctx, result.data(), &length));
    if (length != result.size()) {
        throwCryptoError(kContextError);
    }
    // Leaves neither key material nor salt in the context.
    check(EVP_PKEY_derive_init(ctx));
    return result;
}

// HKDF yields at most 255 blocks of the hash, here 255 * 64 = 16320 bytes; a longer request fails
// in the derive call and throws. The info text ends at its first NUL.
std::size_t expand(const PRK& prk, const char* info, unsigned char* out, std::size_t length) {
    thread_local RAIIHolder<EVP_PKEY_CTX*> pctx = newContext();
    EVP_PKEY_CTX* ctx = pctx.value();
    if (ctx == nullptr) {
        throwCryptoError(kContextError);
    }
    std::size_t produced = length;
    check(EVP_PKEY_derive_init(ctx));
    check(EVP_PKEY_CTX_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY));
    check(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha512()));
    check(EVP_PKEY_CTX_set1_hkdf_key(ctx, prk.data(), static_cast<int>(prk.size())));
    check(EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info),
                                      intSize(std::strlen(info))));
    check(EVP_PKEY_derive(ctx, out, &produced));
    if (produced != length) {
        throwCryptoError(kContextError);
    }
    // Leaves no key material in the context.
    check(EVP_PKEY_derive_init(ctx));
    return length;
}

}  // namespace QD::Crypto::HKDF
