#include "tindrel/engine/framesequencer.h"

#include <exception>

namespace QD {

void FrameSequencer::complete(std::uint64_t ticket, Frame&& frame) {
    std::unique_lock lock(mutex_);
    Place& place = places_[ticket - head_];
    place.frame = std::move(frame);
    place.done = true;
    if (handing_on_ || !places_.front().done) {
        // The thread that hands on, or the one that finishes the head, takes this one too once
        // it reaches it.
        ++waiting_;
        handed_on_.wait(lock, [&] { return handed_ > ticket; });
        --waiting_;
        return;
    }
    handing_on_ = true;
    while (!places_.empty() && places_.front().done) {
        Frame next = std::move(places_.front().frame);
        places_.pop_front();
        ++head_;
        if (next.datagram.length() > 0) {
            lock.unlock();
            try {
                sink_(next);
            } catch (const std::exception&) {
                // Lost like a datagram that the network drops.
            } catch (...) {
                // A critical error ends the node; the next thread that completes a frame hands on.
                lock.lock();
                ++handed_;
                handing_on_ = false;
                handed_on_.notify_all();
                throw;
            }
            lock.lock();
        }
        ++handed_;
        if (waiting_ > 0) {
            handed_on_.notify_all();
        }
    }
    handing_on_ = false;
}

std::size_t FrameSequencer::pending() const {
    std::lock_guard lock(mutex_);
    return places_.size();
}

}  // namespace QD
