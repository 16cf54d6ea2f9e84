#pragma once

#include <cstdint>
#include <mutex>

#include "qd/crypto.h"
#include "tindrel/engine/cipherlanes.h"
#include "tindrel/engine/replaywindow.h"

namespace QD {

// The receiving direction of one session: its key and its replay window. Frames are opened on any
// thread, several at once (CipherLanes); each frame meets the window twice: a look before its
// decryption, which turns away replays at the cost of a comparison, and then, once its tag has
// been verified, the one check that counts, which accepts the counter and moves the window in one
// step. Two copies of one frame opened at the same time may both pass the look, but only one is
// accepted.
class ReceivingKey {
public:
    using Decryptor = Crypto::AES256_GCM::Decryptor;

    explicit ReceivingKey(const Crypto::AES256_GCM::Key& key) : lanes_(key) {}

    // A decryptor of this key for the calling thread, started on `counter`; its message lock is
    // held until the returned lock is released.
    Decryptor::MessageLock open(std::uint64_t counter) { return lanes_.lane().init(counter); }

    // Whether the window would accept `counter` now; moves nothing.
    bool mayAccept(std::uint64_t counter) const;
    // For an authenticated frame only, once: accepts `counter` and moves the window, or returns
    // false when the counter has been accepted already or is too old.
    bool accept(std::uint64_t counter);

private:
    CipherLanes<Decryptor> lanes_;
    mutable std::mutex window_mutex_;
    ReplayWindow window_;  // window_mutex_
};

}  // namespace QD
