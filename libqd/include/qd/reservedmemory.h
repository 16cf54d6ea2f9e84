#pragma once

#include <cstddef>
#include <utility>

namespace QD {

// A block of zero-filled address space whose pages are committed by the system only when they
// are first written: a table sized for its largest capacity costs memory in proportion to the part
// of it that is in use. Reading a page that was never written costs nothing either. The block
// never moves; it is returned to the system when the object goes.
class ReservedMemory {
public:
    ReservedMemory() noexcept = default;
    // Reserves `bytes` (rounded up to whole pages); throws std::bad_alloc when the system refuses.
    explicit ReservedMemory(std::size_t bytes);
    ~ReservedMemory();

    ReservedMemory(const ReservedMemory&) = delete;
    ReservedMemory& operator=(const ReservedMemory&) = delete;
    ReservedMemory(ReservedMemory&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    ReservedMemory& operator=(ReservedMemory&& other) noexcept;

    void* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    void release() noexcept;

    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace QD
