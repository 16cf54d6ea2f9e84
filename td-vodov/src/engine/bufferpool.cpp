/*
 * Lends fixed-size slots as packet buffers and takes each back when the buffer's deleter runs. The
 * bookkeeping lives in a heap block apart from the pool, so buffers may outlive the pool; the
 * destructor or the last returned slot deletes it, whichever comes second.
 */
#include "tindrel/engine/bufferpool.h"

#include <utility>

namespace QD {

BufferPool::BufferPool(std::size_t slotSize, std::size_t maxSlots)
    : slot_size_(slotSize), max_slots_(maxSlots), slots_(new Slots) {
    // Reserved up front, so that neither taking nor giving back a slot ever allocates.
    slots_->made.reserve(max_slots_);
    slots_->free.reserve(max_slots_);
}

BufferPool::~BufferPool() {
    bool last;
    {
        std::lock_guard lock(slots_->mutex);
        slots_->pool_gone = true;
        last = slots_->out == 0;
    }
    // Deleted only after the lock is released, because the mutex is part of the block.
    if (last) {
        delete slots_;
    }
}

PacketBuffer BufferPool::take(std::size_t size) {
    if (size > slot_size_ || size == 0) {
        return PacketBuffer(size);
    }
    std::uint8_t* slot = nullptr;
    {
        std::lock_guard lock(slots_->mutex);
        if (!slots_->free.empty()) {
            slot = slots_->free.back();
            slots_->free.pop_back();
        } else if (slots_->made.size() < max_slots_) {
            // Slots are made on demand; `made` owns them for good, while `free` holds bare
            // pointers to those not lent out.
            slots_->made.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(slot_size_));
            slot = slots_->made.back().get();
        }
        if (slot != nullptr) {
            ++slots_->out;
        }
    }
    // With every slot lent out the caller gets an ordinary buffer instead of waiting.
    if (slot == nullptr) {
        return PacketBuffer(size);
    }
    // A deleter of one pointer is held inside the function object, without an allocation.
    Slots* slots = slots_;
    return PacketBuffer(slot, size, [slots](std::uint8_t* p) { giveBack(slots, p); });
}

void BufferPool::giveBack(Slots* slots, std::uint8_t* slot) noexcept {
    bool last;
    {
        std::lock_guard lock(slots->mutex);
        // Cannot throw inside this noexcept function: `free` never outgrows `made`, and the
        // capacity was reserved.
        slots->free.push_back(slot);
        --slots->out;
        last = slots->pool_gone && slots->out == 0;
    }
    if (last) {
        delete slots;
    }
}

std::size_t BufferPool::slotsMade() const {
    std::lock_guard lock(slots_->mutex);
    return slots_->made.size();
}

std::size_t BufferPool::slotsFree() const {
    std::lock_guard lock(slots_->mutex);
    return slots_->free.size();
}

}  // namespace QD
