#include "platform/readring.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace QD::Platform {

namespace {

// IORING_OP_READ_MULTISHOT (Linux 6.7), which older system headers lack.
constexpr std::uint8_t kReadMultishot = 49;
constexpr std::uint16_t kBufferGroup = 0;
// struct io_uring_buf_ring keeps the ring's tail where the first entry's last two bytes are.
constexpr std::size_t kBufferTailOffset = 14;

int enter(int ring, unsigned submit) {
    return static_cast<int>(::syscall(__NR_io_uring_enter, ring, submit, 0u, 0u, nullptr, std::size_t{0}));
}

template <typename T>
T loadAcquire(T* at) {
    return std::atomic_ref<T>(*at).load(std::memory_order_acquire);
}

template <typename T>
void storeRelease(T* at, T value) {
    std::atomic_ref<T>(*at).store(value, std::memory_order_release);
}

bool supportsMultishotReads(int ring) {
    // struct io_uring_probe with room for the operations up to the multishot read.
    constexpr unsigned kOps = kReadMultishot + 1u;
    alignas(io_uring_probe) std::uint8_t answer[sizeof(io_uring_probe) + kOps * sizeof(io_uring_probe_op)] = {};
    if (::syscall(__NR_io_uring_register, ring, IORING_REGISTER_PROBE, answer, kOps) != 0) {
        return false;
    }
    const auto* probe = reinterpret_cast<const io_uring_probe*>(answer);
    const auto* ops = reinterpret_cast<const io_uring_probe_op*>(answer + sizeof(io_uring_probe));
    return probe->last_op >= kReadMultishot && (ops[kReadMultishot].flags & IO_URING_OP_SUPPORTED) != 0;
}

void* mapRing(int fd, std::size_t size, off_t offset) {
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, offset);
    return at == MAP_FAILED ? nullptr : at;
}

}  // namespace

std::unique_ptr<ReadRing> ReadRing::open(int fd, std::uint32_t buffers, std::size_t bufferSize) {
    if (buffers == 0 || buffers > 32768 || (buffers & (buffers - 1)) != 0 || bufferSize == 0 ||
        bufferSize > 0xffffffffu) {
        return nullptr;
    }
    std::unique_ptr<ReadRing> ring(new ReadRing());
    ring->target_fd_ = fd;
    ring->buffer_size_ = bufferSize;
    ring->buffers_ = buffers;

    io_uring_params params{};
    // Room for a completion per buffer and the one that ends the read; completions are taken on
    // the way back from the kernel instead of by interrupting the thread where it runs.
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_COOP_TASKRUN;
    params.cq_entries = buffers * 2;
    ring->ring_fd_ = static_cast<int>(::syscall(__NR_io_uring_setup, 4u, &params));
    if (ring->ring_fd_ < 0 || !supportsMultishotReads(ring->ring_fd_)) {
        return nullptr;
    }
    ring->sq_map_size_ = params.sq_off.array + params.sq_entries * sizeof(std::uint32_t);
    ring->cq_map_size_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    const bool single = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
    if (single) {
        ring->sq_map_size_ = ring->cq_map_size_ = std::max(ring->sq_map_size_, ring->cq_map_size_);
    }
    ring->sq_map_ = mapRing(ring->ring_fd_, ring->sq_map_size_, IORING_OFF_SQ_RING);
    if (ring->sq_map_ == nullptr) {
        return nullptr;
    }
    if (single) {
        ring->cq_map_ = ring->sq_map_;
        ring->cq_map_size_ = 0;  // one mapping, unmapped once
    } else {
        ring->cq_map_ = mapRing(ring->ring_fd_, ring->cq_map_size_, IORING_OFF_CQ_RING);
        if (ring->cq_map_ == nullptr) {
            return nullptr;
        }
    }
    ring->sqes_size_ = params.sq_entries * sizeof(io_uring_sqe);
    ring->sqes_ = mapRing(ring->ring_fd_, ring->sqes_size_, IORING_OFF_SQES);
    if (ring->sqes_ == nullptr) {
        return nullptr;
    }
    auto* sq = static_cast<std::uint8_t*>(ring->sq_map_);
    auto* cq = static_cast<std::uint8_t*>(ring->cq_map_);
    ring->sq_tail_ = reinterpret_cast<std::uint32_t*>(sq + params.sq_off.tail);
    ring->sq_mask_ = *reinterpret_cast<std::uint32_t*>(sq + params.sq_off.ring_mask);
    ring->sq_array_ = reinterpret_cast<std::uint32_t*>(sq + params.sq_off.array);
    ring->cq_head_ = reinterpret_cast<std::uint32_t*>(cq + params.cq_off.head);
    ring->cq_tail_ = reinterpret_cast<std::uint32_t*>(cq + params.cq_off.tail);
    ring->cq_mask_ = *reinterpret_cast<std::uint32_t*>(cq + params.cq_off.ring_mask);
    ring->cqes_ = cq + params.cq_off.cqes;

    // The provided buffers: a page-aligned ring of their addresses, registered as buffer group 0.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ring->buffer_ring_size_ = (buffers * sizeof(io_uring_buf) + page - 1) / page * page;
    void* entries = ::mmap(nullptr, ring->buffer_ring_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (entries == MAP_FAILED) {
        return nullptr;
    }
    ring->buffer_ring_ = entries;
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uint64_t>(entries);
    registration.ring_entries = buffers;
    registration.bgid = kBufferGroup;
    if (::syscall(__NR_io_uring_register, ring->ring_fd_, IORING_REGISTER_PBUF_RING, &registration, 1u) != 0) {
        return nullptr;
    }
    ring->buffer_tail_ = reinterpret_cast<std::uint16_t*>(static_cast<std::uint8_t*>(entries) + kBufferTailOffset);
    // Committed only where the kernel writes.
    ring->memory_ = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{buffers} * bufferSize);
    for (std::uint32_t i = 0; i < buffers; ++i) {
        ring->giveBack(static_cast<std::uint16_t>(i));
    }
    return ring;
}

ReadRing::~ReadRing() {
    if (ring_fd_ >= 0) {
        ::close(ring_fd_);  // ends the read and releases the buffer group
    }
    if (buffer_ring_ != nullptr) {
        ::munmap(buffer_ring_, buffer_ring_size_);
    }
    if (sqes_ != nullptr) {
        ::munmap(sqes_, sqes_size_);
    }
    if (cq_map_ != nullptr && cq_map_size_ != 0) {
        ::munmap(cq_map_, cq_map_size_);
    }
    if (sq_map_ != nullptr) {
        ::munmap(sq_map_, sq_map_size_);
    }
}

bool ReadRing::submitRead() {
    const std::uint32_t tail = *sq_tail_;
    const std::uint32_t index = tail & sq_mask_;
    auto& sqe = static_cast<io_uring_sqe*>(sqes_)[index];
    std::memset(&sqe, 0, sizeof(sqe));
    sqe.opcode = kReadMultishot;
    sqe.fd = target_fd_;
    sqe.flags = IOSQE_BUFFER_SELECT;
    sqe.buf_group = kBufferGroup;
    sq_array_[index] = index;
    storeRelease(sq_tail_, tail + 1);
    for (;;) {
        const int submitted = enter(ring_fd_, 1);
        if (submitted == 1) {
            armed_ = true;
            return true;
        }
        if (submitted < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

std::optional<ReadRing::Read> ReadRing::next() {
    const std::uint32_t head = *cq_head_;
    if (head == loadAcquire(cq_tail_)) {
        return std::nullopt;
    }
    const io_uring_cqe cqe = static_cast<const io_uring_cqe*>(cqes_)[head & cq_mask_];
    storeRelease(cq_head_, head + 1);
    if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
        armed_ = false;
    }
    Read read{nullptr, cqe.res, 0};
    if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
        read.buffer = static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
        if (read.buffer < buffers_) {
            read.data = memory_.get() + std::size_t{read.buffer} * buffer_size_;
        }
    }
    return read;
}

void ReadRing::giveBack(std::uint16_t buffer) {
    auto& entry = static_cast<io_uring_buf*>(buffer_ring_)[buffer_tail_value_ & (buffers_ - 1)];
    // Only these fields: the first entry's last ones hold the ring's tail.
    entry.addr = reinterpret_cast<std::uint64_t>(memory_.get() + std::size_t{buffer} * buffer_size_);
    entry.len = static_cast<std::uint32_t>(buffer_size_);
    entry.bid = buffer;
    ++buffer_tail_value_;
    storeRelease(buffer_tail_, buffer_tail_value_);
}

bool ReadRing::rearm() { return armed_ || submitRead(); }

}  // namespace QD::Platform
