/*
 * Checks a holder that owns one value and passes it to its deleter once, on destruction, reset or
 * replacement. Moves hand the duty on, so the tests log the released values and compare their
 * order.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "qd/raiiholder.h"

namespace {

using Holder = QD::RAIIHolder<std::uint64_t>;

TEST(RAIIHolder, ReleasesExactlyOnceThroughMoves) {
    std::vector<std::uint64_t> released;
    auto deleter = [&](std::uint64_t id) { released.push_back(id); };
    {
        Holder a(1, deleter);
        Holder b(std::move(a));
        EXPECT_TRUE(released.empty());
        Holder c(2, deleter);
        c = std::move(b);  // releases 2 before taking 1
        // Only 2 is released so far; 1 now belongs to c, and the moved-from a and b must release
        // nothing at the end of the scope.
        EXPECT_EQ(released, std::vector<std::uint64_t>{2});
        EXPECT_EQ(c.value(), 1u);
        c = Holder();  // an empty holder releases at once
        EXPECT_EQ(released, (std::vector<std::uint64_t>{2, 1}));
        EXPECT_EQ(c.value(), 0u);
        EXPECT_FALSE(c);
    }
    EXPECT_EQ(released, (std::vector<std::uint64_t>{2, 1}));
}

TEST(RAIIHolder, SelfMoveAssignmentKeepsTheValue) {
    int releases = 0;
    Holder a(5, [&](std::uint64_t) { ++releases; });
    Holder& alias = a;
    a = std::move(alias);
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(a.value(), 5u);
    a.reset();
    EXPECT_EQ(releases, 1);
}

TEST(RAIIHolder, DeleterRunsForAnyValueIncludingNull) {
    // seen starts as a non-null marker that is never dereferenced, so its turning null proves that
    // the deleter ran. The holder does not treat null as "nothing to release".
    int* seen = reinterpret_cast<int*>(1);
    { QD::RAIIHolder<int*> holder(nullptr, [&](int* p) { seen = p; }); }
    EXPECT_EQ(seen, nullptr);
}

}  // namespace
