/*
 * Reads a descriptor through io_uring with one multishot read that stays armed in the kernel and
 * fills a buffer from a provided set for each completion. open prepares the ring without starting
 * the read; submitRead or rearm starts it, next takes completions without waiting, and giveBack
 * returns a buffer after its data has been used. armed_ follows whether the read is still running,
 * because the kernel ends it on errors or when no buffer is left.
 */
#include "platform/readring.h"

#include <liburing.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace QD::Platform {

namespace {

// IORING_OP_READ_MULTISHOT (Linux 6.7), which liburing 2.3 and older kernel headers lack.
constexpr int kReadMultishot = 49;
constexpr std::uint16_t kBufferGroup = 0;

bool supportsMultishotReads(io_uring* ring) {
    io_uring_probe* probe = io_uring_get_probe_ring(ring);
    if (probe == nullptr) {
        return false;
    }
    const bool supported = io_uring_opcode_supported(probe, kReadMultishot) != 0;
    io_uring_free_probe(probe);
    return supported;
}

}  // namespace

std::unique_ptr<ReadRing> ReadRing::open(int fd, std::uint32_t buffers, std::size_t bufferSize) {
    // The count must be a power of two because ring positions are masked: 8 & 7 is 0 and passes, 6
    // & 5 is 4 and fails. The size has to fit the 32-bit length of a buffer entry.
    if (buffers == 0 || buffers > 32768 || (buffers & (buffers - 1)) != 0 || bufferSize == 0 ||
        bufferSize > 0xffffffffu) {
        return nullptr;
    }
    // Each later failure returns null, and the destructor undoes the steps that ring_,
    // buffers_registered_ and buffer_ring_ show as done.
    std::unique_ptr<ReadRing> ring(new ReadRing());
    ring->target_fd_ = fd;
    ring->buffer_size_ = bufferSize;
    ring->buffers_ = buffers;

    io_uring_params params{};
    // Room for a completion per buffer and the one that ends the read; completions are taken on
    // the way back from the kernel instead of by interrupting the thread where it runs.
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_COOP_TASKRUN;
    // 256 buffers give 512 completion entries.
    params.cq_entries = buffers * 2;
    auto uring = std::make_unique<io_uring>();
    // Four submission entries are enough, as one read is submitted at a time. The ring is handed
    // over after this succeeds, so the destructor does not exit an uninitialised one.
    if (io_uring_queue_init_params(4, uring.get(), &params) != 0) {
        return nullptr;
    }
    ring->ring_ = std::move(uring);
    if (!supportsMultishotReads(ring->ring_.get())) {
        return nullptr;
    }

    // The provided buffers: a page-aligned ring of their addresses, registered as buffer group 0.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 16-byte entries and 4096-byte pages, 8 buffers need 128 bytes
    // and take 4096, while 512 need 8192 and take exactly that.
    ring->buffer_ring_size_ = (buffers * sizeof(io_uring_buf) + page - 1) / page * page;
    void* entries = ::mmap(nullptr, ring->buffer_ring_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (entries == MAP_FAILED) {
        return nullptr;
    }
    ring->buffer_ring_ = static_cast<io_uring_buf_ring*>(entries);
    io_uring_buf_ring_init(ring->buffer_ring_);
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uint64_t>(entries);
    registration.ring_entries = buffers;
    registration.bgid = kBufferGroup;
    if (io_uring_register_buf_ring(ring->ring_.get(), &registration, 0) != 0) {
        return nullptr;
    }
    ring->buffers_registered_ = true;
    // Committed only where the kernel writes.
    ring->memory_ = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{buffers} * bufferSize);
    const int mask = io_uring_buf_ring_mask(buffers);
    // The buffer id equals the block's index in memory_, which lets next and giveBack compute the
    // address from the id. The kernel sees none of the entries until the advance below publishes
    // them together.
    for (std::uint32_t i = 0; i < buffers; ++i) {
        io_uring_buf_ring_add(ring->buffer_ring_, ring->memory_.get() + std::size_t{i} * bufferSize,
                              static_cast<unsigned>(bufferSize), static_cast<unsigned short>(i), mask,
                              static_cast<int>(i));
    }
    io_uring_buf_ring_advance(ring->buffer_ring_, static_cast<int>(buffers));
    return ring;
}

// The kernel's use of the buffers ends before their ring is unmapped; memory_ is freed last, as a
// member.
ReadRing::~ReadRing() {
    if (ring_ != nullptr) {
        if (buffers_registered_) {
            io_uring_unregister_buf_ring(ring_.get(), kBufferGroup);
        }
        io_uring_queue_exit(ring_.get());  // ends the read
    }
    if (buffer_ring_ != nullptr) {
        ::munmap(buffer_ring_, buffer_ring_size_);
    }
}

// The ring's own descriptor, which polls readable when completions wait, not the descriptor being
// read.
int ReadRing::fd() const noexcept { return ring_->ring_fd; }

bool ReadRing::submitRead() {
    io_uring_sqe* sqe = io_uring_get_sqe(ring_.get());
    if (sqe == nullptr) {
        return false;
    }
    // No address or length is given: the kernel picks a buffer from the group for each packet.
    io_uring_prep_rw(kReadMultishot, sqe, target_fd_, nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kBufferGroup;
    for (;;) {
        const int submitted = io_uring_submit(ring_.get());
        if (submitted == 1) {
            armed_ = true;
            return true;
        }
        // An interrupted submit leaves the entry queued, so it is submitted again without
        // preparing another.
        if (submitted != -EINTR) {
            return false;
        }
    }
}

std::optional<ReadRing::Read> ReadRing::next() {
    io_uring_cqe* completion = nullptr;
    if (io_uring_peek_cqe(ring_.get(), &completion) != 0 || completion == nullptr) {
        return std::nullopt;
    }
    // Copied before it is marked seen, since the kernel may reuse the slot from then on.
    const io_uring_cqe cqe = *completion;
    io_uring_cqe_seen(ring_.get(), completion);
    // Without this flag no further completion follows, and rearm has to start a new read.
    if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
        armed_ = false;
    }
    // The result is a byte count or a negative errno. Buffer 0 is a valid id, so it is null data
    // that shows that no buffer came with the completion.
    Read read{nullptr, cqe.res, 0};
    if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
        // The id sits in the upper 16 bits: flags 0x00050003 give buffer 5, which starts at byte
        // 10240 with 2048-byte buffers.
        read.buffer = static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
        if (read.buffer < buffers_) {
            read.data = memory_.get() + std::size_t{read.buffer} * buffer_size_;
        }
    }
    return read;
}

// Call once per buffer taken, after the last use of its data, as the kernel may overwrite it at
// once. The id is not range-checked.
void ReadRing::giveBack(std::uint16_t buffer) {
    io_uring_buf_ring_add(buffer_ring_, memory_.get() + std::size_t{buffer} * buffer_size_,
                          static_cast<unsigned>(buffer_size_), buffer, io_uring_buf_ring_mask(buffers_), 0);
    io_uring_buf_ring_advance(buffer_ring_, 1);
}

// Does nothing while the read runs. After it ended for lack of buffers, give some back first, or
// the new read ends the same way.
bool ReadRing::rearm() { return armed_ || submitRead(); }

}  // namespace QD::Platform
