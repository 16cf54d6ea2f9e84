#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qd/crypto.h"
#include "tindrel/engine/cipherlanes.h"
#include "tindrel/engine/protocol.h"

namespace QD {

// The sending direction of one session: its key and the sequence of counters that goes with it.
// A key and its counters are one object, so a frame can only ever be sealed under a key with a
// counter of that key's own sequence, and each counter is handed out once. Frames are sealed on
// any thread, several at once (CipherLanes).
class SendingKey {
public:
    explicit SendingKey(const Crypto::AES256_GCM::Key& key) : lanes_(key) {}

    // The next counter of this key, from Protocol::kFirstCounter on; each is returned once.
    std::uint64_t takeCounter() noexcept { return next_counter_.fetch_add(1, std::memory_order_relaxed); }

    // Seals a frame of `type` with `counter` into `out`: the 2-byte inner header, the payload and
    // the tag (Protocol::kInnerHeaderSize + length + Protocol::kTagSize bytes).
    void seal(std::uint64_t counter, std::uint8_t* out, Protocol::MsgType type, const std::uint8_t* payload,
              std::size_t length);

private:
    CipherLanes<Crypto::AES256_GCM::Encryptor> lanes_;
    std::atomic<std::uint64_t> next_counter_{Protocol::kFirstCounter};
};

}  // namespace QD
