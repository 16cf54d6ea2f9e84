#pragma once

#include <concepts>
#include <cstdint>
#include <utility>

#include "qd/deletedtracker.h"

namespace QD {

// An owner's callback that its dispatch lends out while the callback runs, so that the callback
// may replace or clear it, or destroy the owner, from inside the call. The owner's user assigns
// it like the callable it holds. Every assignment counts, also one of an empty callable: the
// dispatch puts the lent callback back only when nobody assigned the slot during the call.
template <typename Callback>
class CallbackSlot {
public:
    CallbackSlot() = default;
    CallbackSlot(const CallbackSlot&) = delete;
    CallbackSlot& operator=(const CallbackSlot&) = delete;

    template <typename T>
        requires std::constructible_from<Callback, T&&>
    CallbackSlot& operator=(T&& callback) {
        callback_ = Callback(std::forward<T>(callback));
        ++assignments_;
        return *this;
    }

    // Whether a callback is set (one lent out to a running dispatch is not).
    explicit operator bool() const noexcept { return static_cast<bool>(callback_); }

    // Takes the callback out of its slot for one call. A dispatch that starts inside the call
    // (and so finds the slot empty) runs the lent callback too, unless the slot was assigned
    // since it was lent.
    class Loan {
    public:
        // `tracker` is the dispatch's own: once the owner is gone, the slot is not touched again.
        Loan(CallbackSlot& slot, const DeletedTracker& tracker)
            : slot_(slot),
              tracker_(tracker),
              callback_(std::exchange(slot.callback_, Callback())),
              taken_at_(slot.assignments_),
              outer_lent_(slot.lent_),
              outer_lent_at_(slot.lent_at_) {
            if (callback_) {
                slot_.lent_ = &callback_;
                slot_.lent_at_ = taken_at_;
            }
        }
        ~Loan() {
            if (tracker_.deleted()) {
                return;
            }
            slot_.lent_ = outer_lent_;
            slot_.lent_at_ = outer_lent_at_;
            if (callback_ && slot_.assignments_ == taken_at_) {
                slot_.callback_ = std::move(callback_);
            }
        }
        Loan(const Loan&) = delete;
        Loan& operator=(const Loan&) = delete;

        // The callback to run, or null when there is none.
        Callback* callback() noexcept {
            if (callback_) {
                return &callback_;
            }
            if (slot_.lent_ != nullptr && slot_.lent_at_ == slot_.assignments_) {
                return slot_.lent_;
            }
            return nullptr;
        }

    private:
        CallbackSlot& slot_;
        const DeletedTracker& tracker_;
        Callback callback_;
        const std::uint64_t taken_at_;
        Callback* const outer_lent_;
        const std::uint64_t outer_lent_at_;
    };

private:
    Callback callback_;
    std::uint64_t assignments_ = 0;
    // The callback that the innermost dispatch holding one has lent, and the count of
    // assignments when it was taken.
    Callback* lent_ = nullptr;
    std::uint64_t lent_at_ = 0;
};

}  // namespace QD
