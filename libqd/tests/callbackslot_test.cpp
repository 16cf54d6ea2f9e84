/*
 * Exercises a slot that lends its callback out for the length of a call, so that the callback may
 * clear or replace itself, dispatch again or destroy its owner while it runs. Owner::dispatch()
 * sets up a tracker, takes the loan, calls what the loan gives and reports whether the owner
 * survived. The tests install lambdas that act on the owner from inside the call, then check call
 * counts and what the slot holds.
 */
#include "qd/callbackslot.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace {

using QD::CallbackSlot;
using QD::DeletedTracker;

// An owner with a callback and a dispatch that lends it out, as the sockets do.
struct Owner {
    using Callback = std::function<void(int)>;
    CallbackSlot<Callback> callback_;
    DeletedTracker* tracker_ = nullptr;

    // Tells a dispatch() still on the stack, through its local tracker, that the owner is going.
    ~Owner() { DeletedTracker::markDeleted(tracker_); }

    // Returns false when the owner was destroyed inside the call.
    bool dispatch(int value) {
        DeletedTracker tracker(tracker_);
        {
            // The loan uses the tracker, so the tracker is declared first and outlives it. The
            // inner block ends the loan before the result is read.
            CallbackSlot<Callback>::Loan loan(callback_, tracker);
            if (Callback* callback = loan.callback()) {
                (*callback)(value);
            }
        }
        // Reads only the local tracker: after a callback that destroyed the owner, no member may
        // be touched here.
        return !tracker.deleted();
    }
};

TEST(CallbackSlot, WhatTheCallbackLeavesInItsSlotStands) {
    enum class Inside { Nothing, Clear, Replace, ReplaceWithEmpty };
    struct Case {
        Inside inside;
        int firstCalls;   // calls of the first callback after two dispatches
        int secondCalls;  // calls of the replacement
        bool setAfter;
    };
    // With Replace, dispatch(1) runs the first callback, which installs the second, and
    // dispatch(2) runs that one: one call each.
    const Case cases[] = {
        {Inside::Nothing, 2, 0, true},
        {Inside::Clear, 1, 0, false},
        {Inside::Replace, 1, 1, true},
        {Inside::ReplaceWithEmpty, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.inside));
        Owner owner;
        int first = 0;
        int second = 0;
        owner.callback_ = [&](int) {
            ++first;
            switch (c.inside) {
                case Inside::Nothing:
                    break;
                case Inside::Clear:
                    owner.callback_ = nullptr;
                    break;
                case Inside::Replace:
                    owner.callback_ = [&](int) { ++second; };
                    break;
                case Inside::ReplaceWithEmpty:
                    owner.callback_ = Owner::Callback();
                    break;
            }
        };
        EXPECT_TRUE(owner.dispatch(1));
        EXPECT_TRUE(owner.dispatch(2));
        EXPECT_EQ(first, c.firstCalls);
        EXPECT_EQ(second, c.secondCalls);
        EXPECT_EQ(static_cast<bool>(owner.callback_), c.setAfter);
    }
}

TEST(CallbackSlot, ADispatchInsideTheCallRunsTheLentCallback) {
    Owner owner;
    std::vector<int> seen;
    owner.callback_ = [&](int value) {
        seen.push_back(value);
        if (value == 1) {
            // The slot is empty while the callback is out; the nested dispatch still reaches it.
            EXPECT_FALSE(owner.callback_);
            owner.dispatch(2);
        }
    };
    owner.dispatch(1);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_TRUE(owner.callback_);
    owner.dispatch(3);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(CallbackSlot, ANestedDispatchAfterTheCallbackClearedItselfDoesNotRunIt) {
    Owner owner;
    int calls = 0;
    owner.callback_ = [&](int value) {
        ++calls;
        if (value == 1) {
            owner.callback_ = nullptr;
            // The outer call is still on the stack, yet the cleared callback must not be reached
            // through it, so calls stays at 1.
            owner.dispatch(2);
        }
    };
    owner.dispatch(1);
    EXPECT_EQ(calls, 1);
    owner.dispatch(3);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(owner.callback_);
}

TEST(CallbackSlot, TheOwnerMayBeDestroyedInsideTheCall) {
    auto owner = std::make_unique<Owner>();
    // The call goes through a plain pointer because the callback empties the unique_ptr. Once
    // dispatch() returns, raw dangles and is not used again.
    Owner* raw = owner.get();
    bool ran = false;
    raw->callback_ = [&](int) {
        ran = true;
        owner.reset();
    };
    EXPECT_FALSE(raw->dispatch(1));
    EXPECT_TRUE(ran);
    EXPECT_EQ(owner, nullptr);
}

}  // namespace
