#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qd/crypto.h"

namespace QD {

// Copies of one direction's cipher under one key, so that several threads seal or open frames of
// one session at once: each thread keeps to a lane of its own (lanes are dealt to threads round
// robin, once per thread), and threads that share a lane take turns on its message lock. A lane's
// cipher is made and keyed the first time a thread uses it, so a quiet session costs one.
template <typename Cipher>
class CipherLanes {
public:
    static constexpr std::size_t kLanes = 8;

    explicit CipherLanes(const Crypto::AES256_GCM::Key& key) : key_(key) {}
    ~CipherLanes() {
        for (auto& lane : lanes_) {
            delete lane.load(std::memory_order_acquire);
        }
    }
    CipherLanes(const CipherLanes&) = delete;
    CipherLanes& operator=(const CipherLanes&) = delete;

    // The calling thread's lane; its message lock is taken with init.
    Cipher& lane() {
        std::atomic<Cipher*>& slot = lanes_[laneOfThisThread()];
        Cipher* cipher = slot.load(std::memory_order_acquire);
        if (cipher != nullptr) {
            return *cipher;
        }
        auto* made = new Cipher();
        made->setKey(key_);
        if (slot.compare_exchange_strong(cipher, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return *made;
        }
        delete made;  // another thread of this lane came first
        return *cipher;
    }

private:
    static std::size_t laneOfThisThread() noexcept {
        static std::atomic<std::size_t> next{0};
        thread_local const std::size_t lane = next.fetch_add(1, std::memory_order_relaxed) % kLanes;
        return lane;
    }

    const Crypto::AES256_GCM::Key key_;
    std::array<std::atomic<Cipher*>, kLanes> lanes_{};
};

}  // namespace QD
