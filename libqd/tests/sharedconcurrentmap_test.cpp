#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "qd/sharedconcurrentmap.h"

namespace {

// A value that counts its constructions and destructions per key, and can refuse to be built.
struct Tracked {
    static inline std::atomic<int> built{0};
    static inline std::atomic<int> destroyed{0};

    Tracked(int key, std::string text, bool fail = false) : key(key), text(std::move(text)) {
        if (fail) {
            throw std::runtime_error("refused");
        }
        ++built;
    }
    Tracked(const Tracked&) = delete;
    ~Tracked() { ++destroyed; }

    int key;
    std::string text;
};

using Map = QD::SharedConcurrentMap<int, Tracked>;

class SharedConcurrentMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        Tracked::built = 0;
        Tracked::destroyed = 0;
    }
    void TearDown() override { EXPECT_EQ(Tracked::built, Tracked::destroyed); }

    static std::map<int, int> visitAll(Map& map) {
        std::map<int, int> seen;  // key -> visits
        map.forEachInPart(0, 1, [&](const Map::EntryRef& ref) { ++seen[ref.key()]; });
        return seen;
    }
};

TEST_F(SharedConcurrentMapTest, InsertLookupAndPresentKeys) {
    Map map(8);
    auto [a, inserted] = map.try_emplace(1, 1, "one");
    ASSERT_TRUE(inserted);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.key(), 1);
    EXPECT_EQ(a->text, "one");

    // A present key: the existing entry, false, nothing built.
    auto [again, inserted_again] = map.try_emplace(1, 1, "uno");
    EXPECT_FALSE(inserted_again);
    EXPECT_EQ(again, a);
    EXPECT_EQ(again->text, "one");
    EXPECT_EQ(Tracked::built, 1);

    EXPECT_EQ(map.at(1), a);
    EXPECT_FALSE(map.at(2));
    map.erase(2);  // missing: nothing happens
    EXPECT_EQ(map.at(1)->text, "one");
}

TEST_F(SharedConcurrentMapTest, AFullTableRefusesUntilAnErasedEntryIsReleased) {
    constexpr int kCapacity = 4;
    Map map(kCapacity);
    for (int key = 0; key < kCapacity; ++key) {
        ASSERT_TRUE(map.try_emplace(key, key, "v").second);
    }
    auto [none, inserted] = map.try_emplace(100, 100, "new");
    EXPECT_FALSE(none);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(Tracked::built, kCapacity);
    EXPECT_EQ(visitAll(map).size(), 4u);

    Map::EntryRef held = map.at(2);
    map.erase(2);
    EXPECT_FALSE(map.at(2));
    EXPECT_FALSE(map.try_emplace(100, 100, "new").first);  // the erased entry is still in use
    held.reset();
    EXPECT_TRUE(map.try_emplace(100, 100, "new").second);
}

TEST_F(SharedConcurrentMapTest, ErasedEntriesLiveOnWhileReferenced) {
    Map map(4);
    auto first = map.try_emplace(7, 7, "old").first;
    Map::EntryRef copy = first;  // a second count
    map.erase(7);
    EXPECT_FALSE(map.at(7));
    EXPECT_EQ(first->text, "old");

    // The same key again: a second, independent entry.
    auto second = map.try_emplace(7, 7, "new");
    EXPECT_TRUE(second.second);
    EXPECT_NE(second.first, first);
    EXPECT_EQ(map.at(7)->text, "new");
    EXPECT_EQ(first->text, "old");

    first.reset();
    EXPECT_EQ(Tracked::destroyed, 0);
    copy.reset();
    EXPECT_EQ(Tracked::destroyed, 1);  // the old value, once; the new one is untouched
    EXPECT_EQ(map.at(7)->text, "new");
}

TEST_F(SharedConcurrentMapTest, ValueIsDestroyedExactlyOnceWhateverComesLast) {
    enum Order { EraseThenDrop, DropThenErase, EraseWithoutReference, NeverErased };
    for (Order order : {EraseThenDrop, DropThenErase, EraseWithoutReference, NeverErased}) {
        SCOPED_TRACE(order);
        Tracked::built = 0;
        Tracked::destroyed = 0;
        {
            Map map(2);
            auto ref = map.try_emplace(1, 1, "v").first;
            switch (order) {
            case EraseThenDrop:
                map.erase(1);
                EXPECT_EQ(Tracked::destroyed, 0);
                ref.reset();
                EXPECT_EQ(Tracked::destroyed, 1);
                break;
            case DropThenErase:
                ref.reset();
                EXPECT_EQ(Tracked::destroyed, 0);
                map.erase(1);
                EXPECT_EQ(Tracked::destroyed, 1);
                break;
            case EraseWithoutReference:
                ref.reset();
                map.erase(1);
                map.erase(1);
                EXPECT_EQ(Tracked::destroyed, 1);
                break;
            case NeverErased:
                ref.reset();
                break;  // the map's destruction destroys it
            }
        }
        EXPECT_EQ(Tracked::destroyed, 1);
    }
}

TEST_F(SharedConcurrentMapTest, AThrowingConstructorLeavesTheMapUnchanged) {
    Map map(1);
    EXPECT_THROW(map.try_emplace(1, 1, "v", true), std::runtime_error);
    EXPECT_FALSE(map.at(1));
    EXPECT_TRUE(visitAll(map).empty());
    // The entry went back to the free queue: the only slot can still be used.
    EXPECT_TRUE(map.try_emplace(1, 1, "v").second);
}

TEST_F(SharedConcurrentMapTest, SlicesCoverEveryIndexExactlyOnce) {
    struct Case {
        int capacity;
        std::size_t parts;
    };
    for (Case c : {Case{10, 1}, Case{10, 10}, Case{65536, 10}, Case{7, 3}, Case{3, 10},
                   Case{1000, 7}, Case{5, 2}}) {
        SCOPED_TRACE(testing::Message() << c.capacity << " in " << c.parts);
        Map map(c.capacity);
        for (int key = 0; key < c.capacity; ++key) {
            ASSERT_TRUE(map.try_emplace(key, key, "").second);
        }
        std::vector<int> visits(c.capacity, 0);
        for (std::size_t part = 0; part < c.parts; ++part) {
            map.forEachInPart(part, c.parts, [&](const Map::EntryRef& ref) { ++visits[ref.key()]; });
        }
        EXPECT_EQ(std::count(visits.begin(), visits.end(), 1), c.capacity);
    }
    // Part k of n starts at round(k * N / n): 10 in 4 parts is 0-2, 3-4, 5-7, 8-9.
    Map map(10);
    for (int key = 0; key < 10; ++key) {
        map.try_emplace(key, key, "");
    }
    std::vector<std::vector<int>> slices(4);
    for (std::size_t part = 0; part < 4; ++part) {
        map.forEachInPart(part, 4, [&](const Map::EntryRef& ref) { slices[part].push_back(ref.key()); });
    }
    EXPECT_EQ(slices, (std::vector<std::vector<int>>{{0, 1, 2}, {3, 4}, {5, 6, 7}, {8, 9}}));
}

TEST_F(SharedConcurrentMapTest, VisitsSkipFreeEntriesAndReachErasedOnes) {
    Map map(6);
    map.try_emplace(1, 1, "a");
    map.try_emplace(2, 2, "b");
    map.try_emplace(3, 3, "c");
    auto held = map.at(2);
    map.erase(2);
    map.erase(3);
    std::vector<std::string> seen;
    map.forEachInPart(0, 1, [&](const Map::EntryRef& ref) { seen.push_back(ref->text); });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SharedConcurrentMapTest, ASweepErasesExactlyTheEntriesItVisits) {
    Map map(8);
    auto stale = map.try_emplace(5, 5, "expired").first;
    map.erase(5);
    map.try_emplace(5, 5, "live");  // a newer entry with the same key
    map.try_emplace(6, 6, "expired");

    int removed = 0;
    map.forEachInPart(0, 1, [&](const Map::EntryRef& ref) {
        if (ref->text == "expired") {
            removed += map.erase(ref) ? 1 : 0;
        }
    });
    EXPECT_EQ(removed, 1);  // 6; the erased 5 was no longer in the map
    ASSERT_TRUE(map.at(5));
    EXPECT_EQ(map.at(5)->text, "live");
    EXPECT_FALSE(map.at(6));
    EXPECT_FALSE(map.erase(stale));
    EXPECT_FALSE(map.erase(Map::EntryRef()));
}

TEST_F(SharedConcurrentMapTest, CollidingKeysShareABucketChain) {
    struct SameHash {
        std::size_t operator()(int) const noexcept { return 42; }
    };
    QD::SharedConcurrentMap<int, Tracked, SameHash> map(8);
    for (int key = 0; key < 5; ++key) {
        ASSERT_TRUE(map.try_emplace(key, key, std::to_string(key)).second);
    }
    map.erase(2);  // from the middle of the chain
    auto first = map.at(0);
    EXPECT_TRUE(map.erase(first));  // the head
    for (int key : {1, 3, 4}) {
        ASSERT_TRUE(map.at(key));
        EXPECT_EQ(map.at(key)->text, std::to_string(key));
    }
    EXPECT_FALSE(map.at(0));
    EXPECT_FALSE(map.at(2));
}

TEST(SharedConcurrentMapDeathTest, AReferenceThatOutlivesTheMapEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto keepAReference = [] {
        auto* map = new QD::SharedConcurrentMap<int, int>(4);
        auto ref = map->try_emplace(1, 10).first;
        delete map;
    };
    EXPECT_DEATH(keepAReference(), "");
}

struct Payload {
    static inline std::atomic<int> alive{0};
    Payload(int key, bool fail) : key(key), square(key * key) {
        if (fail) {
            throw std::runtime_error("refused");
        }
        ++alive;
    }
    ~Payload() {
        --alive;
        square = -1;
    }
    int key;
    int square;
};

// Writers insert and erase while visitors sweep without locks and readers look keys up. The
// values check that they are complete whenever they are seen; ThreadSanitizer checks that they
// are published to the lock-free visitors before they can be reached, and with values held out of
// line AddressSanitizer that no reader touches a value after the last reference has freed it.
template <QD::MapValueStorage kStorage>
void insertEraseLookUpAndSweep() {
    using PayloadMap = QD::SharedConcurrentMap<int, Payload, std::hash<int>, std::equal_to<int>, kStorage>;
    constexpr int kKeys = 48;
    std::atomic<int> bad{0};
    std::atomic<bool> stop{false};
    {
        PayloadMap map(32);
        auto check = [&](const typename PayloadMap::EntryRef& ref) {
            if (ref->square != ref->key * ref->key || ref.key() != ref->key) {
                ++bad;
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 random(t);
                std::vector<typename PayloadMap::EntryRef> kept;
                for (int i = 0; i < 20000; ++i) {
                    const int key = static_cast<int>(random() % kKeys);
                    switch (random() % 6) {
                    case 0:
                    case 1:
                        try {
                            auto [ref, inserted] = map.try_emplace(key, key, random() % 10 == 0);
                            if (ref) {
                                check(ref);
                            }
                        } catch (const std::runtime_error&) {
                        }
                        break;
                    case 2:
                        map.erase(key);
                        break;
                    case 3:
                        if (auto ref = map.at(key)) {
                            check(ref);
                            kept.push_back(std::move(ref));  // outlives its erasure, maybe
                        }
                        break;
                    case 4:
                        if (!kept.empty()) {
                            map.erase(kept.back());
                            kept.pop_back();
                        }
                        break;
                    default:
                        if (kept.size() > 8) {
                            kept.clear();
                        }
                        break;
                    }
                }
            });
        }
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                std::size_t part = 0;
                while (!stop) {
                    map.forEachInPart(part, 3, [&](const typename PayloadMap::EntryRef& ref) {
                        check(ref);
                        if (t == 0 && ref->key % 7 == 0) {
                            map.erase(ref);
                        }
                    });
                    part = (part + 1) % 3;
                }
            });
        }
        for (int t = 0; t < 4; ++t) {
            threads[t].join();
        }
        stop = true;
        for (std::size_t t = 4; t < threads.size(); ++t) {
            threads[t].join();
        }
        EXPECT_EQ(bad, 0);

        // Every entry came back: the whole capacity can be filled with new keys.
        for (int key = 0; key < kKeys; ++key) {
            map.erase(key);
        }
        EXPECT_EQ(Payload::alive, 0);
        for (int key = 0; key < 32; ++key) {
            EXPECT_TRUE(map.try_emplace(key, key, false).second);
        }
        EXPECT_FALSE(map.try_emplace(99, 99, false).first);
    }
    EXPECT_EQ(Payload::alive, 0);
}

TEST_F(SharedConcurrentMapTest, ManyThreadsInsertEraseLookUpAndSweep) {
    insertEraseLookUpAndSweep<QD::MapValueStorage::Inline>();
}

TEST_F(SharedConcurrentMapTest, ManyThreadsInsertEraseLookUpAndSweepOutOfLine) {
    insertEraseLookUpAndSweep<QD::MapValueStorage::OutOfLine>();
}

// A value that counts the blocks allocated for it on the heap, apart from the map's own storage.
struct Allocated {
    static inline std::atomic<int> blocks{0};
    explicit Allocated(std::string text) : text(std::move(text)) {}
    static void* operator new(std::size_t size) {
        ++blocks;
        return ::operator new(size);
    }
    static void operator delete(void* pointer) noexcept {
        --blocks;
        ::operator delete(pointer);
    }
    std::string text;
};

// Held out of line, a value gets its block when its entry is taken and loses it only when the
// entry is reclaimed: after the erase and the last reference, whichever comes last.
TEST_F(SharedConcurrentMapTest, OutOfLineValuesAreAllocatedAtInsertionAndFreedAtReclamation) {
    using OutOfLine = QD::SharedConcurrentMap<int, Allocated, std::hash<int>, std::equal_to<int>,
                                              QD::MapValueStorage::OutOfLine>;
    using Inline = QD::SharedConcurrentMap<int, Allocated>;
    Allocated::blocks = 0;
    {
        OutOfLine map(4);
        EXPECT_EQ(Allocated::blocks, 0);
        auto held = map.try_emplace(1, "one").first;
        map.try_emplace(2, "two");
        EXPECT_EQ(Allocated::blocks, 2);
        EXPECT_FALSE(map.try_emplace(1, "again").second);
        EXPECT_EQ(Allocated::blocks, 2);  // a present key allocates nothing

        map.erase(1);
        EXPECT_EQ(Allocated::blocks, 2);  // still referenced
        EXPECT_EQ(held->text, "one");
        held.reset();
        EXPECT_EQ(Allocated::blocks, 1);

        map.erase(2);  // no reference left: freed at once
        EXPECT_EQ(Allocated::blocks, 0);
        map.try_emplace(3, "three");
        EXPECT_EQ(Allocated::blocks, 1);
    }
    EXPECT_EQ(Allocated::blocks, 0);  // the map's destruction frees what is left
    {
        Inline map(4);
        map.try_emplace(1, "one");
        EXPECT_EQ(Allocated::blocks, 0);  // inline values live in the entry
    }
}

// Entries are taken in index order first, then the released ones in the order of release (the
// one released last is reused last), as if every entry had been queued when the map was built.
TEST_F(SharedConcurrentMapTest, EntriesAreReusedInTheOrderOfTheirRelease) {
    Map map(4);
    for (int key : {10, 11, 12}) {
        map.try_emplace(key, key, "");
    }
    map.erase(11);
    map.erase(10);
    for (int key : {13, 14, 15}) {
        ASSERT_TRUE(map.try_emplace(key, key, "").second);
    }
    EXPECT_FALSE(map.try_emplace(16, 16, "").first);
    // Index order: 10 and 11 gave their entries 0 and 1 to 15 and 14; 13 took the unused entry 3.
    std::vector<int> byIndex;
    map.forEachInPart(0, 1, [&](const Map::EntryRef& ref) { byIndex.push_back(ref.key()); });
    EXPECT_EQ(byIndex, (std::vector<int>{15, 14, 12, 13}));
}

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A table of 65,536 entries commits memory as it fills, not when it is built: an empty one, and
// one with a few entries, add far less than one value per entry would take.
TEST_F(SharedConcurrentMapTest, AnIdleTableCommitsLittleMemory) {
    struct Large {
        explicit Large(int key) { bytes[0] = static_cast<char>(key); }
        char bytes[1024];
    };
    using LargeMap =
        QD::SharedConcurrentMap<int, Large, std::hash<int>, std::equal_to<int>, QD::MapValueStorage::OutOfLine>;
    struct Medium {
        explicit Medium(int key) { bytes[0] = static_cast<char>(key); }
        char bytes[160];
    };
    using MediumMap = QD::SharedConcurrentMap<int, Medium>;
    constexpr std::size_t kCapacity = 65536;
    constexpr std::size_t kLimit = 2 * 1024 * 1024;

    const std::size_t before = residentBytes();
    auto large = std::make_unique<LargeMap>(kCapacity);
    auto medium = std::make_unique<MediumMap>(kCapacity);
    for (int key = 0; key < 100; ++key) {
        large->try_emplace(key, key);
        medium->try_emplace(key, key);
        medium->erase(key);
    }
    large->forEachInPart(0, 1, [](const LargeMap::EntryRef&) {});
    medium->forEachInPart(0, 1, [](const MediumMap::EntryRef&) {});
    const std::size_t after = residentBytes();
    EXPECT_LT(after > before ? after - before : 0, kLimit)
        << "a full commit would be " << kCapacity * (sizeof(Large) + sizeof(Medium)) << " bytes";
    EXPECT_TRUE(large->at(99));
}

}  // namespace
