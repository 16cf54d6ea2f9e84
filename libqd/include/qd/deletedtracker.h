#pragma once

namespace QD {

// Lets a callback destroy the object whose dispatch called it. A dispatch puts a tracker on its
// stack, registered in the object's tracker slot; the object's destructor marks every tracker
// registered in it (markDeleted), and the dispatch, which tests deleted() after each callback it
// makes, then returns without touching the object. Trackers nest: a dispatch started from inside
// a callback of another registers on top of it, and both learn of the destruction.
class DeletedTracker {
public:
    // The slot holds this tracker's address only while the tracker lives: the destructor puts the
    // outer one back, which GCC's dangling-pointer analysis cannot see.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    explicit DeletedTracker(DeletedTracker*& slot) noexcept : slot_(slot), outer_(slot) {
        slot_ = this;
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    // Unregisters unless the object is gone (its slot is then gone with it).
    ~DeletedTracker() {
        if (!deleted_) {
            slot_ = outer_;
        }
    }
    DeletedTracker(const DeletedTracker&) = delete;
    DeletedTracker& operator=(const DeletedTracker&) = delete;

    bool deleted() const noexcept { return deleted_; }

    // Called by the watched object's destructor with its slot.
    static void markDeleted(DeletedTracker* innermost) noexcept {
        for (DeletedTracker* tracker = innermost; tracker != nullptr; tracker = tracker->outer_) {
            tracker->deleted_ = true;
        }
    }

private:
    DeletedTracker*& slot_;
    DeletedTracker* outer_;
    bool deleted_ = false;
};

}  // namespace QD
