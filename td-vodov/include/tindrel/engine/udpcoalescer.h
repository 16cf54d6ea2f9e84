#pragma once

#include <cstddef>
#include <cstdint>

#include "tindrel/engine/coalescerrun.h"
#include "tindrel/engine/offloadsegmenter.h"

namespace QD {

// Joins consecutive UDP datagrams of one flow (IPv4 or IPv6, never both in one run) into one
// super-packet, for a tunnel device with UDP segmentation offload to hand to the system in one
// write, with a virtio-net header that tells the kernel to cut it into the same datagrams again and
// to complete their checksums. Datagrams join when they carry a correct UDP checksum (an IPv4
// datagram without one never joins: the kernel would give it one); plain IPv4 headers (no options,
// not fragmented, a correct header checksum) that agree except in length, identification and
// checksum, the identification one up per datagram (or, with DF set, the same in all), or plain
// IPv6 headers (no extension headers) that agree except in payload length; the same ports; no more
// payload than the first datagram's, a shorter one ending the run; at most 64 datagrams and 64 KiB
// in all. What does not join is written alone and unchanged, so the system checks it as before.
class UDPCoalescer {
public:
    static constexpr std::size_t kMaxSize = CoalescerRun::kMaxSize;
    static constexpr std::size_t kMaxDatagrams = 64;

    bool empty() const noexcept { return run_.empty(); }
    std::size_t datagrams() const noexcept { return run_.count(); }

    // Appends the datagram to the held run when it continues it; false otherwise, nothing changed.
    bool append(const std::uint8_t* packet, std::size_t length);
    // Starts a new run with the datagram when it may begin one (the held run must have been
    // taken); false when the packet is no candidate.
    bool start(const std::uint8_t* packet, std::size_t length);

    // The held run, ready to write behind `header`: a single datagram as it came (header of zeros),
    // or the super-packet with its IP and UDP lengths (and IPv4 header checksum) updated and the
    // UDP checksum field holding the pseudo-header sum. Empties the coalescer; the bytes stay valid
    // until the next start.
    std::size_t take(VirtioNetHeader& header, const std::uint8_t*& bytes);

private:
    CoalescerRun run_;
};

}  // namespace QD
