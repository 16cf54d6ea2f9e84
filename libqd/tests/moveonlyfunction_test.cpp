/*
 * Checks the callable wrapper by filling it with instrumented targets. A counting member sits in
 * three targets, one small, one large and one with a throwing move, and a typed suite runs the
 * same sequence of moves, swap and replacement over each. The counters are static and shared by
 * all targets, so the fixture zeroes them before every test. Plain tests then cover move-only
 * captures, empty wrappers and which callables fit the inline buffer.
 */
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "qd/moveonlyfunction.h"

namespace {

using QD::MoveOnlyFunction;

// Counts how many of its instances are alive and how often any of them was called.
struct Probe {
    static inline int alive = 0;
    static inline int calls = 0;
    Probe() { ++alive; }
    Probe(const Probe&) = delete;
    // A move adds a living instance, so the count falls back to 1 only if the wrapper also
    // destroys the source it moved from.
    Probe(Probe&&) noexcept { ++alive; }
    ~Probe() { --alive; }
    void operator()() const { ++calls; }
};

struct SmallTarget {
    Probe probe;
    int operator()(int x) const {
        probe();
        return x + 1;
    }
};

struct LargeTarget {
    Probe probe;
    std::array<char, 200> padding{};
    int operator()(int x) const {
        probe();
        return x + 2;
    }
};

// Moves may throw, so it cannot live in the inline buffer even though it is small.
struct ThrowingMoveTarget {
    Probe probe;
    // Declaring the move constructor below suppresses the implicit default one, which TypeParam{}
    // in the typed test needs.
    ThrowingMoveTarget() = default;
    ThrowingMoveTarget(ThrowingMoveTarget&& other) noexcept(false) : probe(std::move(other.probe)) {}
    int operator()(int x) const {
        probe();
        return x + 3;
    }
};

template <typename Target>
class MoveOnlyFunctionTargets : public ::testing::Test {
protected:
    void SetUp() override {
        Probe::alive = 0;
        Probe::calls = 0;
    }
};

using Targets = ::testing::Types<SmallTarget, LargeTarget, ThrowingMoveTarget>;
TYPED_TEST_SUITE(MoveOnlyFunctionTargets, Targets);

TYPED_TEST(MoveOnlyFunctionTargets, TargetLivesExactlyOnceThroughMovesAndReplacement) {
    using F = MoveOnlyFunction<int(int)>;
    {
        F f{TypeParam{}};
        EXPECT_EQ(Probe::alive, 1);
        // For SmallTarget this is 0 + 1 + 10 = 11, the same as f(10) = 10 + 1.
        const int expected = TypeParam{}(0) + 10;  // a temporary: calls once, adds no living target
        EXPECT_EQ(f(10), expected);

        F g(std::move(f));
        EXPECT_FALSE(f);
        EXPECT_TRUE(g);
        EXPECT_EQ(Probe::alive, 1);
        EXPECT_EQ(g(10), expected);

        F h;
        h = std::move(g);
        EXPECT_EQ(Probe::alive, 1);
        // The reference makes the self-move less obvious to the compiler, which may warn about a
        // direct one.
        F& alias = h;
        h = std::move(alias);  // self-move keeps the target
        EXPECT_EQ(Probe::alive, 1);
        EXPECT_EQ(h(10), expected);

        h = [](int x) { return -x; };  // the old target is destroyed
        EXPECT_EQ(Probe::alive, 0);
        EXPECT_EQ(h(10), -10);

        F k{TypeParam{}};
        k.swap(h);
        EXPECT_EQ(k(4), -4);
        EXPECT_EQ(h(10), expected);
        h = nullptr;
        EXPECT_EQ(Probe::alive, 0);
    }
    EXPECT_EQ(Probe::alive, 0);
    // The five are the temporary's call and one each through f, g, h before the lambda and h after
    // the swap; h(10) == -10 and k(4) ran the lambda, which has no probe.
    EXPECT_EQ(Probe::calls, 5);
}

TEST(MoveOnlyFunction, HoldsMoveOnlyStateAndForwardsArguments) {
    auto owned = std::make_unique<std::string>("state");
    MoveOnlyFunction<std::string(std::unique_ptr<int>, int&)> f =
        [owned = std::move(owned)](std::unique_ptr<int> p, int& out) {
            out = *p;
            return *owned;
        };
    int out = 0;
    EXPECT_EQ(f(std::make_unique<int>(7), out), "state");
    EXPECT_EQ(out, 7);

    // A target with state that changes across calls, like a counter in a timer callback.
    MoveOnlyFunction<bool()> countdown = [n = 2]() mutable { return --n > 0; };
    // n goes from 2 to 1, which is still above 0; the next call brings it to 0 and returns false.
    // This works only if the wrapper keeps one mutable target between calls.
    EXPECT_TRUE(countdown());
    EXPECT_FALSE(countdown());

    // A void wrapper discards the target's result.
    int calls = 0;
    MoveOnlyFunction<void()> discard = [&calls] { return ++calls; };
    discard();
    EXPECT_EQ(calls, 1);
}

TEST(MoveOnlyFunction, EmptyWrappersThrowWhenCalled) {
    MoveOnlyFunction<void()> empty;
    EXPECT_FALSE(empty);
    EXPECT_TRUE(empty == nullptr);
    EXPECT_THROW(empty(), std::bad_function_call);

    void (*null_pointer)() = nullptr;
    // A null function pointer must give an empty wrapper, so that a call would throw instead of
    // jumping to address 0.
    MoveOnlyFunction<void()> from_null(null_pointer);
    EXPECT_FALSE(from_null);

    MoveOnlyFunction<void()> moved_from = [] {};
    MoveOnlyFunction<void()> taker(std::move(moved_from));
    EXPECT_THROW(moved_from(), std::bad_function_call);
    EXPECT_NO_THROW(taker());
}

TEST(MoveOnlyFunction, TypicalCallbacksAreStoredWithoutAllocating) {
    using Callback = MoveOnlyFunction<void(int, unsigned)>;
    int* object = nullptr;
    auto shared = std::make_shared<int>(1);
    auto this_and_shared = [object, shared](int, unsigned) { (void)object; };
    // One pointer and two 64-bit values take 24 bytes on a 64-bit platform, so the inline buffer
    // must hold at least that much.
    auto this_and_two_values = [object, a = std::uint64_t{1}, b = std::uint64_t{2}](int, unsigned) {
        (void)object;
        (void)a;
        (void)b;
    };
    EXPECT_TRUE(Callback::fitsInline<decltype(this_and_shared)>);
    EXPECT_TRUE(Callback::fitsInline<decltype(this_and_two_values)>);
    EXPECT_FALSE(Callback::fitsInline<LargeTarget>);
    EXPECT_FALSE(Callback::fitsInline<ThrowingMoveTarget>);
}

}  // namespace
