#include <atomic>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qd/threadlocalcopy.h"

namespace {

using Names = std::set<std::string>;
using Copy = QD::ThreadLocalCopy<Names>;

void add(Copy& copy, const std::string& name) {
    copy.update([&](const Names& current) {
        auto next = std::make_shared<Names>(current);
        next->insert(name);
        return next;
    });
}

template <typename F>
void onOtherThread(F&& f) {
    std::thread thread(std::forward<F>(f));
    thread.join();
}

TEST(ThreadLocalCopy, FirstReadGivesTheDefaultValueAndPublishNeedsACurrentCopy) {
    Copy copy;
    EXPECT_FALSE(copy.publish(std::make_shared<Names>(Names{"blind"})));  // never read
    const Names* first = copy.get();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(copy.get(), first);

    auto next = std::make_shared<const Names>(Names{"a"});
    EXPECT_TRUE(copy.publish(next));
    EXPECT_EQ(copy.get(), next.get());  // this thread's copy took the new snapshot
    EXPECT_TRUE(copy.publish(std::make_shared<Names>(Names{"a", "b"})));  // still current
    EXPECT_EQ(*copy.get(), (Names{"a", "b"}));
    onOtherThread([&] { EXPECT_EQ(*copy.get(), (Names{"a", "b"})); });
    EXPECT_THROW(copy.publish(nullptr), std::invalid_argument);
}

TEST(ThreadLocalCopy, OnlyOneOfTwoWritersFromTheSameVersionWins) {
    Copy copy;
    copy.get();
    onOtherThread([&] {
        copy.get();
        EXPECT_TRUE(copy.publish(std::make_shared<Names>(Names{"other"})));
    });
    // This thread read the same version as the other writer: refused, nothing changed.
    EXPECT_FALSE(copy.publish(std::make_shared<Names>(Names{"mine"})));
    onOtherThread([&] { EXPECT_EQ(*copy.get(), Names{"other"}); });
    // After a fresh read the change builds on the other writer's.
    add(copy, "mine");
    onOtherThread([&] { EXPECT_EQ(*copy.get(), (Names{"other", "mine"})); });
}

TEST(ThreadLocalCopy, UpdateBuildsAgainOnTheWinnerAndANullChangePublishesNothing) {
    Copy copy;
    std::vector<Names> seen;
    EXPECT_TRUE(copy.update([&](const Names& current) {
        seen.push_back(current);
        if (seen.size() == 1) {
            // Another writer comes first, after this one has read.
            onOtherThread([&] { add(copy, "other"); });
        }
        auto next = std::make_shared<Names>(current);
        next->insert("mine");
        return next;
    }));
    EXPECT_EQ(seen, (std::vector<Names>{Names{}, Names{"other"}}));
    onOtherThread([&] { EXPECT_EQ(*copy.get(), (Names{"other", "mine"})); });

    // "No change": nothing is published, so a writer that read before still holds a current copy.
    std::atomic<int> stage{0};
    std::thread writer([&] {
        copy.get();
        stage = 1;
        while (stage != 2) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(copy.publish(std::make_shared<Names>(Names{"later"})));
    });
    while (stage != 1) {
        std::this_thread::yield();
    }
    const Names* before = copy.get();
    int calls = 0;
    EXPECT_FALSE(copy.update([&](const Names&) -> std::shared_ptr<const Names> {
        ++calls;
        return nullptr;
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(copy.get(), before);
    stage = 2;
    writer.join();
    EXPECT_EQ(*copy.get(), Names{"later"});
}

TEST(ThreadLocalCopy, OldSnapshotsLiveUntilEveryReaderHasMovedOn) {
    Copy copy;
    std::weak_ptr<const Names> first;
    {
        auto initial = std::make_shared<const Names>(Names{"first"});
        first = initial;
        copy.get();
        ASSERT_TRUE(copy.publish(std::move(initial)));
    }
    std::atomic<int> stage{0};
    std::thread reader([&] {
        const Names* seen = copy.get();
        stage = 1;
        while (stage != 2) {
            std::this_thread::yield();
        }
        EXPECT_EQ(*seen, Names{"first"});  // still valid: this thread has not read again
        stage = 3;
        while (stage != 4) {
            std::this_thread::yield();
        }
    });
    while (stage != 1) {
        std::this_thread::yield();
    }
    add(copy, "second");
    EXPECT_FALSE(first.expired());
    stage = 2;
    while (stage != 3) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(first.expired());
    stage = 4;
    reader.join();  // the reader's copy goes with its thread
    EXPECT_TRUE(first.expired());
}

TEST(ThreadLocalCopy, AnObjectRebuiltAtTheSameAddressNeverGivesStaleData) {
    alignas(Copy) unsigned char storage[sizeof(Copy)];
    std::atomic<int> stage{0};
    std::weak_ptr<const Names> stale;
    Copy* copy = new (storage) Copy;
    {
        auto snapshot = std::make_shared<const Names>(Names{"stale"});
        stale = snapshot;
        copy->get();
        ASSERT_TRUE(copy->publish(std::move(snapshot)));  // version 2
    }
    // A thread that lives through both objects, like lwIP's thread through start and stop cycles.
    std::thread reader([&] {
        EXPECT_EQ(*copy->get(), Names{"stale"});
        stage = 1;
        while (stage != 2) {
            std::this_thread::yield();
        }
        // The new object is at version 2 as well, with other contents.
        EXPECT_EQ(*copy->get(), Names{"fresh"});
        EXPECT_TRUE(stale.expired());  // meeting the new object, the thread let go of the old one
    });
    while (stage != 1) {
        std::this_thread::yield();
    }
    std::destroy_at(copy);
    copy = new (storage) Copy;
    EXPECT_TRUE(copy->get()->empty());
    EXPECT_FALSE(stale.expired());  // the reader still keeps its copy of the dead object
    ASSERT_TRUE(copy->publish(std::make_shared<Names>(Names{"fresh"})));  // version 2
    stage = 2;
    reader.join();
    std::destroy_at(copy);
}

TEST(ThreadLocalCopy, ConcurrentWritersAllLandAndReadersSeeWholeSnapshots) {
    // Each snapshot holds its own size as well, so a torn or half-built snapshot shows.
    struct Counted {
        Names names;
        std::size_t size = 0;
    };
    QD::ThreadLocalCopy<Counted> copy;
    constexpr int kWriters = 4;
    constexpr int kAdds = 300;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            std::size_t last = 0;
            while (!done) {
                const Counted* seen = copy.get();
                if (seen->names.size() != seen->size || seen->size < last) {
                    ++torn;
                }
                last = seen->size;
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kAdds; ++i) {
                EXPECT_TRUE(copy.update([&](const Counted& current) {
                    auto next = std::make_shared<Counted>(current);
                    next->names.insert(std::to_string(w) + ":" + std::to_string(i));
                    next->size = next->names.size();
                    return next;
                }));
            }
        });
    }
    for (std::size_t t = 2; t < threads.size(); ++t) {
        threads[t].join();
    }
    done = true;
    threads[0].join();
    threads[1].join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(copy.get()->size, static_cast<std::size_t>(kWriters * kAdds));
}

}  // namespace
