#pragma once

#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <type_traits>

#include "qd/log.h"
#include "qd/reservedmemory.h"

namespace QD {

// Where an entry keeps its value: in the entry itself, or in a block of its own that is allocated
// when the entry is taken and freed when the entry is reclaimed (for large values, so that the
// entries of an idle table stay small).
enum class MapValueStorage { Inline, OutOfLine };

// A hash map of fixed capacity that many threads share without a global lock. The room for every
// entry is reserved when the map is built and entries are recycled through a free queue:
// inserting never grows the table and a full map refuses the insert. The buckets, entries and
// free queue lie in reserved memory (qd/reservedmemory.h) whose pages are committed as the table
// fills, so an idle table of 65,536 entries costs a few pages. Each bucket has its own lock. A
// lookup returns a counted reference (EntryRef) that keeps the entry's key and value alive after
// the bucket is unlocked and even after the key has been erased; the value is destroyed, on
// whichever thread drops the last reference, when the entry is neither in the map nor referenced.
//
// The map does not guard the values: values used by several threads carry their own locks.
// Lock order: one bucket lock at a time, and the free-queue mutex only after a bucket lock or
// alone. Values are built under their bucket's lock but destroyed without any of the map's locks.
//
// Entries are handed out in index order, as if all of them had been queued at construction: the
// never used entries first (in index order), then the released ones in the order of their
// release, so an entry just released is the last to be reused. An out-of-line value is freed in
// the same step that destroys it, after the last reference is gone; a lookup or visit that races
// with it refuses the entry (its count is zero) and never reads the value.
template <typename Key, typename Value, typename Hash = std::hash<Key>,
          typename KeyEqual = std::equal_to<Key>, MapValueStorage kStorage = MapValueStorage::Inline>
class SharedConcurrentMap {
    static constexpr bool kOutOfLine = kStorage == MapValueStorage::OutOfLine;

public:
    class EntryRef;

    class Entry {
    public:
        Entry() noexcept {}
        ~Entry() {}
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        const Key& key() const noexcept { return key_; }
        Value& value() noexcept {
            if constexpr (kOutOfLine) {
                return *value_;
            } else {
                return value_.value;
            }
        }
        const Value& value() const noexcept { return const_cast<Entry*>(this)->value(); }

        // Drops one count; the last one destroys the key and value and frees the entry.
        void deref() noexcept {
            if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                destroyValue();
                key_.~Key();
                owner_->pushFree(this);
            }
        }

    private:
        friend class SharedConcurrentMap;
        friend class EntryRef;

        // Takes a count unless the entry is free. A count that has reached zero is never raised
        // again, so a dying entry cannot be revived; acquire ordering makes the value that was
        // built before the count was published visible to the new holder.
        bool tryAcquire() noexcept {
            std::uint32_t count = refs_.load(std::memory_order_acquire);
            while (count != 0) {
                if (refs_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
                    return true;
                }
            }
            return false;
        }

        template <typename... Args>
        void buildValue(Args&&... args) {
            if constexpr (kOutOfLine) {
                value_ = new Value(std::forward<Args>(args)...);
            } else {
                ::new (static_cast<void*>(std::addressof(value_.value))) Value(std::forward<Args>(args)...);
            }
        }

        void destroyValue() noexcept {
            if constexpr (kOutOfLine) {
                delete std::exchange(value_, nullptr);
            } else {
                value_.value.~Value();
            }
        }

        // Room for a value that is built and destroyed by hand.
        struct InlineValue {
            InlineValue() noexcept {}
            ~InlineValue() {}
            union {
                Value value;
            };
        };

        // 0: free. While linked in a chain the chain holds one count; every EntryRef one more.
        std::atomic<std::uint32_t> refs_{0};
        SharedConcurrentMap* owner_ = nullptr;
        Entry* next_ = nullptr;  // under the bucket's lock
        bool linked_ = false;    // under the bucket's lock
        union {
            Key key_;
        };
        std::conditional_t<kOutOfLine, Value*, InlineValue> value_{};
    };

    // One counted reference to an entry, or none. Copying takes another count.
    class EntryRef {
    public:
        EntryRef() noexcept = default;
        EntryRef(const EntryRef& other) noexcept : entry_(other.entry_) {
            if (entry_ != nullptr) {
                entry_->refs_.fetch_add(1, std::memory_order_relaxed);
            }
        }
        EntryRef(EntryRef&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}
        EntryRef& operator=(EntryRef other) noexcept {
            std::swap(entry_, other.entry_);
            return *this;
        }
        ~EntryRef() { reset(); }

        void reset() noexcept {
            if (Entry* entry = std::exchange(entry_, nullptr)) {
                entry->deref();
            }
        }

        explicit operator bool() const noexcept { return entry_ != nullptr; }
        const Key& key() const noexcept { return entry_->key(); }
        Value& value() const noexcept { return entry_->value(); }
        Value& operator*() const noexcept { return entry_->value(); }
        Value* operator->() const noexcept { return &entry_->value(); }
        Entry* entry() const noexcept { return entry_; }

        friend bool operator==(const EntryRef& a, const EntryRef& b) noexcept {
            return a.entry_ == b.entry_;
        }

    private:
        friend class SharedConcurrentMap;
        // Adopts a count that the caller has taken.
        explicit EntryRef(Entry* entry) noexcept : entry_(entry) {}

        Entry* entry_ = nullptr;
    };

    explicit SharedConcurrentMap(std::size_t capacity, Hash hash = Hash(),
                                 KeyEqual equal = KeyEqual())
        : capacity_(checkedCapacity(capacity)),
          bucket_memory_(capacity_ * sizeof(Bucket)),
          entry_memory_(capacity_ * sizeof(Entry)),
          free_memory_(capacity_ * sizeof(std::uint32_t)),
          buckets_(static_cast<Bucket*>(bucket_memory_.data())),
          entries_(static_cast<Entry*>(entry_memory_.data())),
          free_(static_cast<std::uint32_t*>(free_memory_.data())),
          hash_(std::move(hash)),
          equal_(std::move(equal)) {}

    SharedConcurrentMap(const SharedConcurrentMap&) = delete;
    SharedConcurrentMap& operator=(const SharedConcurrentMap&) = delete;

    // Every EntryRef must have been dropped: one that outlives the map is a programming error that
    // ends the process.
    ~SharedConcurrentMap() {
        const std::size_t used = used_.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < used; ++i) {
            Entry& entry = entries_[i];
            const std::uint32_t count = entry.refs_.load(std::memory_order_acquire);
            if (count > (entry.linked_ ? 1u : 0u)) {
                QD_LOG(Log::Critical, "EntryRef was kept after SharedConcurrentMap was destructed\n");
            }
        }
        for (std::size_t i = 0; i < used; ++i) {
            Entry& entry = entries_[i];
            if (entry.linked_) {
                entry.destroyValue();
                entry.key_.~Key();
            }
            entry.~Entry();
        }
    }

    std::size_t capacity() const noexcept { return capacity_; }

    // The entry with `key`, or an empty reference.
    EntryRef at(const Key& key) const {
        Bucket& bucket = bucketFor(key);
        const BucketLock lock(bucket);
        for (Entry* entry = bucket.head; entry != nullptr; entry = entry->next_) {
            if (equal_(entry->key_, key)) {
                return entry->tryAcquire() ? EntryRef(entry) : EntryRef();
            }
        }
        return EntryRef();
    }

    // The entry with `key` and false when it is present (the arguments are not used); else a new
    // entry whose value is built from the arguments and true; (empty, false) when the map is full.
    // An exception from the value's constructor leaves the map unchanged.
    template <typename... Args>
    std::pair<EntryRef, bool> try_emplace(const Key& key, Args&&... args) {
        Bucket& bucket = bucketFor(key);
        const BucketLock lock(bucket);
        Entry** link = &bucket.head;
        for (; *link != nullptr; link = &(*link)->next_) {
            Entry* entry = *link;
            if (equal_(entry->key_, key)) {
                return {entry->tryAcquire() ? EntryRef(entry) : EntryRef(), false};
            }
        }
        Entry* entry = popFree();
        if (entry == nullptr) {
            return {EntryRef(), false};
        }
        // The count stays 0 while the key and value are built, so no visitor can take the entry
        // yet, and a constructor that throws can hand it straight back.
        try {
            ::new (static_cast<void*>(std::addressof(entry->key_))) Key(key);
            try {
                entry->buildValue(std::forward<Args>(args)...);
            } catch (...) {
                entry->key_.~Key();
                throw;
            }
        } catch (...) {
            pushFree(entry);
            throw;
        }
        entry->next_ = nullptr;
        entry->linked_ = true;
        entry->refs_.store(2, std::memory_order_release);  // the chain's count and the caller's
        *link = entry;
        return {EntryRef(entry), true};
    }

    // Removes the entry with `key`, if present. The value lives on while references remain.
    void erase(const Key& key) {
        Entry* removed = nullptr;
        {
            Bucket& bucket = bucketFor(key);
            const BucketLock lock(bucket);
            for (Entry** link = &bucket.head; *link != nullptr; link = &(*link)->next_) {
                if (equal_((*link)->key_, key)) {
                    removed = unlink(link);
                    break;
                }
            }
        }
        if (removed != nullptr) {
            removed->deref();
        }
    }

    // Removes exactly the referenced entry if it is still in the map, and not a newer entry that
    // has the same key; returns whether it was removed. This is how a sweep over the table drops
    // the entries it has visited.
    bool erase(const EntryRef& ref) {
        Entry* const target = ref.entry_;
        if (target == nullptr) {
            return false;
        }
        Entry* removed = nullptr;
        {
            Bucket& bucket = bucketFor(target->key_);
            const BucketLock lock(bucket);
            for (Entry** link = &bucket.head; *link != nullptr; link = &(*link)->next_) {
                if (*link == target) {
                    removed = unlink(link);
                    break;
                }
            }
        }
        if (removed != nullptr) {
            removed->deref();
            return true;
        }
        return false;
    }

    // Calls visitor(const EntryRef&) for every entry in slice `part` of `parts` of the entry array,
    // holding a reference during each call and no lock, so the visitor may erase. Slice k runs from
    // round(k * N / parts) up to round((k + 1) * N / parts); the slices of one division cover every
    // index exactly once. Free entries are skipped; erased entries that are still referenced are
    // visited too.
    template <typename Visitor>
    void forEachInPart(std::size_t part, std::size_t parts, Visitor&& visitor) {
        if (parts == 0 || part >= parts) {
            return;
        }
        const double width = static_cast<double>(capacity_) / static_cast<double>(parts);
        const auto bound = [&](std::size_t k) {
            const auto index = static_cast<std::size_t>(std::llround(static_cast<double>(k) * width));
            return index < capacity_ ? index : capacity_;
        };
        // Entries past the used ones have never been taken: they are free.
        const std::size_t end = std::min(bound(part + 1), used_.load(std::memory_order_acquire));
        for (std::size_t i = bound(part); i < end; ++i) {
            Entry& entry = entries_[i];
            if (!entry.tryAcquire()) {
                continue;
            }
            const EntryRef ref(&entry);
            visitor(ref);
        }
    }

private:
    // Zero bytes are an unlocked, empty bucket, so the buckets need no construction and their
    // pages are committed only when a key first falls into them.
    struct Bucket {
        std::uint32_t lock;  // 0 free, 1 held, 2 held with waiters; through std::atomic_ref
        Entry* head;
    };
    static_assert(std::is_trivially_default_constructible_v<Bucket>);

    // The bucket's lock held for a scope: a three-state lock word on which waiters sleep.
    class BucketLock {
    public:
        explicit BucketLock(Bucket& bucket) noexcept : word_(bucket.lock) {
            std::uint32_t state = 0;
            if (word_.compare_exchange_strong(state, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                return;
            }
            if (state != 2) {
                state = word_.exchange(2, std::memory_order_acquire);
            }
            while (state != 0) {
                word_.wait(2, std::memory_order_relaxed);
                state = word_.exchange(2, std::memory_order_acquire);
            }
        }
        ~BucketLock() {
            if (word_.exchange(0, std::memory_order_release) == 2) {
                word_.notify_one();
            }
        }
        BucketLock(const BucketLock&) = delete;
        BucketLock& operator=(const BucketLock&) = delete;

    private:
        std::atomic_ref<std::uint32_t> word_;
    };

    static std::size_t checkedCapacity(std::size_t capacity) {
        if (capacity == 0) {
            throw std::invalid_argument("SharedConcurrentMap: capacity must not be zero");
        }
        if (capacity > UINT32_MAX) {
            throw std::invalid_argument("SharedConcurrentMap: capacity too large");
        }
        return capacity;
    }

    Bucket& bucketFor(const Key& key) const {
        const auto hash = static_cast<std::uint64_t>(hash_(key));
        return buckets_[hash % static_cast<std::uint64_t>(capacity_)];
    }

    // With the bucket's lock held: takes the entry out of its chain. The chain's count is the
    // caller's to drop, after the lock is released.
    static Entry* unlink(Entry** link) noexcept {
        Entry* entry = *link;
        *link = entry->next_;
        entry->next_ = nullptr;
        entry->linked_ = false;
        return entry;
    }

    // The next entry to use: a never used one while there are any, else the released entry at
    // the front of the queue.
    Entry* popFree() {
        std::lock_guard lock(free_mutex_);
        const std::size_t used = used_.load(std::memory_order_relaxed);
        if (used < capacity_) {
            Entry* entry = ::new (static_cast<void*>(entries_ + used)) Entry();
            entry->owner_ = this;
            // Visitors read entries below the mark without a lock: publish the built entry.
            used_.store(used + 1, std::memory_order_release);
            return entry;
        }
        if (free_count_ == 0) {
            return nullptr;
        }
        Entry* entry = entries_ + free_[free_head_];
        free_head_ = (free_head_ + 1) % capacity_;
        --free_count_;
        return entry;
    }

    // Released entries go to the back, so the entry freed last is reused last.
    void pushFree(Entry* entry) noexcept {
        std::lock_guard lock(free_mutex_);
        free_[(free_head_ + free_count_) % capacity_] = static_cast<std::uint32_t>(entry - entries_);
        ++free_count_;
    }

    const std::size_t capacity_;
    ReservedMemory bucket_memory_;
    ReservedMemory entry_memory_;
    ReservedMemory free_memory_;
    Bucket* const buckets_;
    Entry* const entries_;
    std::mutex free_mutex_;
    // Entries below this index have been built (taken at least once); under free_mutex_ for
    // writers, read without it by visitors.
    std::atomic<std::size_t> used_{0};
    // The queue of released entries: a ring of entry indices, which never needs more than N.
    std::uint32_t* const free_;
    std::size_t free_head_ = 0;
    std::size_t free_count_ = 0;
    Hash hash_;
    KeyEqual equal_;
};

}  // namespace QD
