#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace QD {

// A value that many threads read very often and few threads replace rarely. The value is an
// immutable snapshot with a version number; each thread keeps its own reference to the snapshot
// it read last and takes the lock only when the version has moved, so a read is one atomic load
// and a thread-local lookup.
//
// Writers call update(), which builds the next snapshot from the current one and publishes it,
// starting again from the newer snapshot whenever another writer came first. publish() alone is
// the single attempt: it returns false when the calling thread's copy is no longer current.
template <typename T>
class ThreadLocalCopy {
public:
    ThreadLocalCopy() : snapshot_(std::make_shared<const T>()) {}
    ~ThreadLocalCopy() = default;

    ThreadLocalCopy(const ThreadLocalCopy&) = delete;
    ThreadLocalCopy& operator=(const ThreadLocalCopy&) = delete;

    // The calling thread's snapshot, refreshed first when a newer one has been published. The
    // pointer stays valid until this thread calls get() or publish() on this object again, or ends.
    const T* get() const {
        Copy& copy = threadCopy();
        if (version_.load(std::memory_order_acquire) == copy.version) {
            return copy.snapshot.get();
        }
        std::shared_ptr<const T> previous;  // may be the last reference: dropped without the lock
        {
            std::lock_guard lock(mutex_);
            previous = std::exchange(copy.snapshot, snapshot_);
            copy.version = version_.load(std::memory_order_relaxed);
        }
        return copy.snapshot.get();
    }

    // Makes `next` the snapshot if the calling thread's copy is current, that is, if nobody has
    // published since this thread's last get() or publish(); false, with nothing changed, if not.
    bool publish(std::shared_ptr<const T> next) {
        if (next == nullptr) {
            throw std::invalid_argument("ThreadLocalCopy: null snapshot");
        }
        Copy& copy = threadCopy();
        if (version_.load(std::memory_order_acquire) != copy.version) {
            return false;
        }
        std::shared_ptr<const T> previous;
        std::shared_ptr<const T> previous_copy;
        {
            std::lock_guard lock(mutex_);
            const std::uint32_t version = version_.load(std::memory_order_relaxed);
            if (version != copy.version) {
                return false;
            }
            // 0 is the version of a thread that has never read; a wrapped counter skips it.
            const std::uint32_t next_version = version + 1 == 0 ? 1 : version + 1;
            previous = std::exchange(snapshot_, next);
            previous_copy = std::exchange(copy.snapshot, std::move(next));
            copy.version = next_version;
            version_.store(next_version, std::memory_order_release);
        }
        return true;
    }

    // Calls `change` with the current snapshot and publishes what it returns; when another writer
    // came first, calls it again with the newer snapshot, until a publication wins. `change`
    // returns the next snapshot (anything that converts to std::shared_ptr<const T>), or null for
    // "no change", which publishes nothing. As it may run more than once, whatever else it does
    // must bear repeating. Returns whether a snapshot was published.
    template <typename Change>
    bool update(Change&& change) {
        for (;;) {
            std::shared_ptr<const T> next = change(*get());
            if (next == nullptr) {
                return false;
            }
            if (publish(std::move(next))) {
                return true;
            }
        }
    }

private:
    struct Copy {
        std::uint32_t version = 0;
        std::shared_ptr<const T> snapshot;
        // Expires with the object, so that the thread can drop a copy of an object that is gone.
        std::weak_ptr<const void> owner;
    };

    // One per thread and value type: the thread's copies, keyed by object serial number, and the
    // copy it used last.
    struct ThreadTable {
        ThreadTable() { copies.max_load_factor(1.0f); }
        std::unordered_map<std::uint64_t, Copy> copies;
        std::uint64_t cached_serial = 0;
        Copy* cached = nullptr;
    };

    // Serial numbers are never reused, unlike addresses: an object built where an old one was does
    // not inherit the copies that threads kept of the old one.
    static std::uint64_t nextSerial() noexcept {
        static std::atomic<std::uint64_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    Copy& threadCopy() const {
        ThreadTable& table = thread_;
        if (table.cached_serial == serial_) {
            return *table.cached;
        }
        auto it = table.copies.find(serial_);
        if (it == table.copies.end()) {
            // A first use on this thread: drop what the thread still keeps of objects that have
            // been destroyed since, releasing their snapshots.
            std::erase_if(table.copies, [](const auto& item) { return item.second.owner.expired(); });
            it = table.copies.emplace(serial_, Copy{0, nullptr, alive_}).first;
        }
        table.cached_serial = serial_;
        table.cached = &it->second;
        return it->second;
    }

    static inline thread_local ThreadTable thread_;

    std::shared_ptr<const T> snapshot_;
    mutable std::mutex mutex_;
    std::atomic<std::uint32_t> version_{1};
    const std::uint64_t serial_ = nextSerial();
    const std::shared_ptr<const void> alive_ = std::make_shared<const char>('\0');
};

}  // namespace QD
