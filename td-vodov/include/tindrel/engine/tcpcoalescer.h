#pragma once

#include <cstddef>
#include <cstdint>

#include "tindrel/engine/coalescerrun.h"
#include "tindrel/engine/offloadsegmenter.h"

namespace QD {

// Joins consecutive in-order TCP segments of one flow (IPv4 or IPv6, never both in one run) into one
// super-packet, for a tunnel device with offloads to hand to the system in one write, with a
// virtio-net header that tells the kernel to segment it again and to complete the TCP checksum.
// Segments join as the kernel's own receive offload joins them: correct IPv4 header and TCP
// checksums; plain IPv4 headers (no options, neither fragmented nor with the reserved flag) that
// agree except in length, identification and checksum, the identification one up per segment (or,
// with DF set, the same in all), or plain IPv6 headers (no extension headers) that agree except in
// payload length; the same ports, acknowledgment number, header length, window and options; only
// ACK (and PSH, which ends the run) set; the next sequence number; no more payload than the first
// segment's, a shorter one ending the run; at most 64 KiB in all. A segment that fails a checksum
// never joins, nor starts a run: written alone and unchanged, it meets the system's own check.
class TCPCoalescer {
public:
    static constexpr std::size_t kMaxSize = CoalescerRun::kMaxSize;

    bool empty() const noexcept { return run_.empty(); }
    std::size_t segments() const noexcept { return run_.count(); }

    // Appends the packet to the held run when it continues it; false otherwise, nothing changed.
    bool append(const std::uint8_t* packet, std::size_t length);
    // Starts a new run with the packet when it may begin one (the held run must have been taken);
    // false when the packet is no candidate.
    bool start(const std::uint8_t* packet, std::size_t length);

    // The held run, ready to write behind `header`: a single segment as it came (header of zeros),
    // or the super-packet with its IP length (and IPv4 header checksum) updated and the TCP
    // checksum field holding the pseudo-header sum. Empties the coalescer; the bytes stay valid
    // until the next start.
    std::size_t take(VirtioNetHeader& header, const std::uint8_t*& bytes);

private:
    CoalescerRun run_;
    std::size_t headers_ = 0;
    std::uint32_t next_sequence_ = 0;
};

}  // namespace QD
