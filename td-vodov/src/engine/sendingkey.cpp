/*
 * Encrypts the inner header and then the payload as one message under the given counter. The
 * output needs room for the header, length bytes and the tag, which the last call adds.
 */
#include "tindrel/engine/sendingkey.h"

namespace QD {

void SendingKey::seal(std::uint64_t counter, std::uint8_t* out, Protocol::MsgType type, const std::uint8_t* payload,
                      std::size_t length) {
    Crypto::AES256_GCM::Encryptor& cipher = lanes_.lane();
    auto message = cipher.init(counter);
    const Protocol::InnerHeader innerHeader{Protocol::InnerHeader::kVersion, type};
    cipher.encryptBlock(out, sizeof(innerHeader), &innerHeader, sizeof(innerHeader), false);
    cipher.encryptBlock(out + sizeof(innerHeader), length + Protocol::kTagSize, payload, length, true);
}

}  // namespace QD
