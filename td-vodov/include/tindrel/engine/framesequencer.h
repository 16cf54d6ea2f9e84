#pragma once

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "qd/packetbuffer.h"
#include "tindrel/engine/protocol.h"
#include "tindrel/engine/transportaddress.h"

namespace QD {

// The in-order hand-off of one road of a peer's frames to the network: a frame takes its place
// (and, under the same lock, its counter) before it is sealed, is sealed outside any lock, on any
// thread, and leaves only after every frame with an earlier place has left. A thread that finishes
// a frame whose predecessors are not done leaves it in its place, and whoever finishes the frame
// at the head hands on everything behind it that is done. One thread at a time hands on, outside
// the lock, so frames reach the sink in the order of their places. A thread that left its frame to
// another returns once that one has handed it on, as a send that seals alone does; it waits only
// for threads that are sealing right now, which never wait in between.
class FrameSequencer {
public:
    struct Frame {
        TransportAddress destination;
        PacketBuffer datagram;       // no bytes: nothing to send for this place
        Protocol::NodeId via{};      // the relay of a relayed frame
    };
    // Gets every frame with bytes, in order, on the thread that hands on; what it raises is
    // dropped with the frame.
    using Sink = std::function<void(Frame& frame)>;

    explicit FrameSequencer(Sink sink) : sink_(std::move(sink)) {}
    FrameSequencer(const FrameSequencer&) = delete;
    FrameSequencer& operator=(const FrameSequencer&) = delete;

    // Takes the next place and runs `underLock` (which takes the frame's counter) with the places'
    // lock held, so that counters follow the order of places. The place must be completed, also
    // when the frame comes to nothing.
    template <typename F>
    std::uint64_t reserve(F&& underLock) {
        std::lock_guard lock(mutex_);
        underLock();
        places_.emplace_back();
        return head_ + places_.size() - 1;
    }

    // Puts `frame` in place `ticket`, hands on the frames at the head that are done and returns
    // once `frame` has been handed on.
    void complete(std::uint64_t ticket, Frame&& frame);

    // Places taken and not yet handed on.
    std::size_t pending() const;

private:
    struct Place {
        Frame frame;
        bool done = false;
    };

    Sink sink_;
    mutable std::mutex mutex_;
    std::deque<Place> places_;  // mutex_; places_[i] is place head_ + i
    std::uint64_t head_ = 0;    // mutex_
    std::uint64_t handed_ = 0;  // mutex_; places before this one have been handed on
    bool handing_on_ = false;   // mutex_; a thread is handing frames to the sink
    std::condition_variable handed_on_;
    std::size_t waiting_ = 0;   // mutex_; threads waiting for their frames to be handed on
};

}  // namespace QD
