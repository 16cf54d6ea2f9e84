#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

struct io_uring;
struct io_uring_buf_ring;

namespace QD::Platform {

// Reads packets from one descriptor (a TUN) ahead of its reader, so that one wake-up of the reader
// finds many packets read and no system call is made per packet. Behind it is a Linux io_uring
// with one multishot read on the descriptor that fills buffers of a ring the reader provides: the
// kernel reads a packet into the next free buffer whenever one is waiting, and the reader takes
// the reads in the order the kernel made them and gives each buffer back when done with it,
// without a system call. The ring's own descriptor polls readable while reads wait, so a poll loop
// serves it as it would serve the descriptor itself.
//
// One thread uses a ring: the one that polls it. The kernel completes reads for the thread that
// armed the ring (rearm), so that thread arms it first.
class ReadRing {
public:
    struct Read {
        std::uint8_t* data;  // the buffer, valid until it is given back
        int result;          // the bytes read, or a negative error number
        std::uint16_t buffer;
    };

    // A ring of `buffers` buffers (a power of two, at most 32768) of `bufferSize` bytes each for
    // `fd`; null where the kernel offers no ring with multishot reads and provided buffers (before
    // Linux 6.7) or refuses it (io_uring switched off), and the caller reads the descriptor itself.
    static std::unique_ptr<ReadRing> open(int fd, std::uint32_t buffers, std::size_t bufferSize);
    ~ReadRing();

    ReadRing(const ReadRing&) = delete;
    ReadRing& operator=(const ReadRing&) = delete;

    // The ring's descriptor, readable while reads wait.
    int fd() const noexcept;

    // The oldest read that waits; none when none does. A read ended by an error is reported with
    // its negative error number and no buffer (`data` null).
    std::optional<Read> next();
    // Gives a read's buffer back for the kernel to read into again (no system call).
    void giveBack(std::uint16_t buffer);
    // Starts the kernel reading: at first, and after the reads taken so far when it stopped (all
    // buffers were taken, or a read failed); one system call then, nothing otherwise. False when
    // the kernel refuses.
    bool rearm();

private:
    ReadRing() = default;
    bool submitRead();

    std::unique_ptr<io_uring> ring_;
    int target_fd_ = -1;
    std::size_t buffer_size_ = 0;
    std::uint32_t buffers_ = 0;
    bool armed_ = false;
    bool buffers_registered_ = false;

    // The page-aligned ring of the provided buffers' addresses, mapped by us.
    io_uring_buf_ring* buffer_ring_ = nullptr;
    std::size_t buffer_ring_size_ = 0;

    std::unique_ptr<std::uint8_t[]> memory_;
};

}  // namespace QD::Platform
