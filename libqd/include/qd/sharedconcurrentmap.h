#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "qd/log.h"

namespace QD {

// A hash map of fixed capacity that many threads share without a global lock. Every entry is
// allocated when the map is built and recycled through a free queue: inserting never allocates
// and a full map refuses the insert. Each bucket has its own mutex. A lookup returns a counted
// reference (EntryRef) that keeps the entry's key and value alive after the bucket is unlocked and
// even after the key has been erased; the value is destroyed, on whichever thread drops the last
// reference, when the entry is neither in the map nor referenced.
//
// The map does not guard the values: values used by several threads carry their own locks.
// Lock order: one bucket mutex at a time, and the free-queue mutex only after a bucket mutex or
// alone. Values are built under their bucket's mutex but destroyed without any of the map's locks.
template <typename Key, typename Value, typename Hash = std::hash<Key>,
          typename KeyEqual = std::equal_to<Key>>
class SharedConcurrentMap {
public:
    class EntryRef;

    class Entry {
    public:
        Entry() noexcept {}
        ~Entry() {}
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        const Key& key() const noexcept { return key_; }
        Value& value() noexcept { return value_; }
        const Value& value() const noexcept { return value_; }

        // Drops one count; the last one destroys the key and value and frees the entry.
        void deref() noexcept {
            if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                value_.~Value();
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

        // 0: free. While linked in a chain the chain holds one count; every EntryRef one more.
        std::atomic<std::uint32_t> refs_{0};
        SharedConcurrentMap* owner_ = nullptr;
        Entry* next_ = nullptr;  // under the bucket's mutex
        bool linked_ = false;    // under the bucket's mutex
        union {
            Key key_;
        };
        union {
            Value value_;
        };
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
        : buckets_(std::make_unique<Bucket[]>(capacity)),
          entries_(std::make_unique<Entry[]>(capacity)),
          free_(capacity),
          capacity_(capacity),
          hash_(std::move(hash)),
          equal_(std::move(equal)) {
        if (capacity_ == 0) {
            throw std::invalid_argument("SharedConcurrentMap: capacity must not be zero");
        }
        // The first inserts take entries 0, 1, 2 and so on.
        for (std::size_t i = 0; i < capacity_; ++i) {
            entries_[i].owner_ = this;
            free_[i] = &entries_[i];
        }
        free_count_ = capacity_;
    }

    SharedConcurrentMap(const SharedConcurrentMap&) = delete;
    SharedConcurrentMap& operator=(const SharedConcurrentMap&) = delete;

    // Every EntryRef must have been dropped: one that outlives the map is a programming error that
    // ends the process.
    ~SharedConcurrentMap() {
        for (std::size_t i = 0; i < capacity_; ++i) {
            Entry& entry = entries_[i];
            const std::uint32_t count = entry.refs_.load(std::memory_order_acquire);
            if (count > (entry.linked_ ? 1u : 0u)) {
                QD_LOG(Log::Critical, "EntryRef was kept after SharedConcurrentMap was destructed\n");
            }
        }
        for (std::size_t i = 0; i < capacity_; ++i) {
            Entry& entry = entries_[i];
            if (entry.linked_) {
                entry.value_.~Value();
                entry.key_.~Key();
            }
        }
    }

    std::size_t capacity() const noexcept { return capacity_; }

    // The entry with `key`, or an empty reference.
    EntryRef at(const Key& key) const {
        Bucket& bucket = bucketFor(key);
        std::lock_guard lock(bucket.mutex);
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
        std::lock_guard lock(bucket.mutex);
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
                ::new (static_cast<void*>(std::addressof(entry->value_)))
                    Value(std::forward<Args>(args)...);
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
            std::lock_guard lock(bucket.mutex);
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
            std::lock_guard lock(bucket.mutex);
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
        const std::size_t end = bound(part + 1);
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
    struct Bucket {
        std::mutex mutex;
        Entry* head = nullptr;
    };

    Bucket& bucketFor(const Key& key) const {
        const auto hash = static_cast<std::uint64_t>(hash_(key));
        return buckets_[hash % static_cast<std::uint64_t>(capacity_)];
    }

    // With the bucket's mutex held: takes the entry out of its chain. The chain's count is the
    // caller's to drop, after the mutex is released.
    static Entry* unlink(Entry** link) noexcept {
        Entry* entry = *link;
        *link = entry->next_;
        entry->next_ = nullptr;
        entry->linked_ = false;
        return entry;
    }

    Entry* popFree() {
        std::lock_guard lock(free_mutex_);
        if (free_count_ == 0) {
            return nullptr;
        }
        Entry* entry = free_[free_head_];
        free_head_ = (free_head_ + 1) % capacity_;
        --free_count_;
        return entry;
    }

    // Released entries go to the back, so the entry freed last is reused last.
    void pushFree(Entry* entry) noexcept {
        std::lock_guard lock(free_mutex_);
        free_[(free_head_ + free_count_) % capacity_] = entry;
        ++free_count_;
    }

    std::unique_ptr<Bucket[]> buckets_;
    std::unique_ptr<Entry[]> entries_;
    std::mutex free_mutex_;
    // The free queue: a ring over all N entries, which never needs more room.
    std::vector<Entry*> free_;
    std::size_t free_head_ = 0;
    std::size_t free_count_ = 0;
    const std::size_t capacity_;
    Hash hash_;
    KeyEqual equal_;
};

}  // namespace QD
