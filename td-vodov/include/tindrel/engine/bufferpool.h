#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "qd/packetbuffer.h"

namespace QD {

// Packet buffers for the packet path that are used again instead of being allocated for every
// packet. The pool hands out slots of one size; a slot is made the first time it is needed (so an
// idle node commits nothing) and goes back to the pool when the buffer that holds it is destroyed,
// on whichever thread. A request larger than a slot, or one made while every slot is out, gets an
// owning buffer of its own, as before. Buffers may outlive the pool: the slots go with the last
// of them.
class BufferPool {
public:
    BufferPool(std::size_t slotSize, std::size_t maxSlots);
    ~BufferPool();

    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A buffer of exactly `size` bytes: length and capacity `size`, position 0, not cleared.
    PacketBuffer take(std::size_t size);

    std::size_t slotSize() const noexcept { return slot_size_; }
    // Slots made so far, and those in the pool now (for tests).
    std::size_t slotsMade() const;
    std::size_t slotsFree() const;

private:
    // The slots and their bookkeeping; lives until the pool and every buffer out of it are gone.
    struct Slots {
        std::mutex mutex;
        std::vector<std::unique_ptr<std::uint8_t[]>> made;  // capacity: the most slots
        std::vector<std::uint8_t*> free;                    // capacity: the most slots
        std::size_t out = 0;
        bool pool_gone = false;
    };

    static void giveBack(Slots* slots, std::uint8_t* slot) noexcept;

    const std::size_t slot_size_;
    const std::size_t max_slots_;
    Slots* slots_;
};

}  // namespace QD
