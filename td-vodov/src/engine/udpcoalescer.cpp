#include "tindrel/engine/udpcoalescer.h"

#include <cstring>

#include "tindrel/engine/internetchecksum.h"
#include "tindrel/engine/ipv4header.h"
#include "tindrel/engine/networkorder.h"

namespace QD {

namespace {

constexpr std::uint8_t kProtocolUDP = 17;
constexpr std::size_t kUDPHeaderSize = 8;

// The IP header length of a datagram that may take part in a run, or 0: a candidate IP header with
// UDP next, a UDP length that matches the write, some payload and a checksum.
std::size_t candidateIPHeader(const std::uint8_t* p, std::size_t length) noexcept {
    const std::size_t ipLength = CoalescerRun::candidateIPHeader(p, length, kProtocolUDP);
    if (ipLength == 0 || length <= ipLength + kUDPHeaderSize ||
        loadNetworkOrder<std::uint16_t>(p + ipLength + 4) != length - ipLength ||
        loadNetworkOrder<std::uint16_t>(p + ipLength + 6) == 0) {
        return 0;
    }
    return ipLength;
}

// Whether the UDP checksum of the datagram checks out. A joined run goes to the system with the
// checksums left for it to compute, so a datagram damaged on its way here would pass as good data
// inside a run; alone, the system checks it and drops it.
bool udpChecksumHolds(const std::uint8_t* p, std::size_t length, std::size_t ipLength) noexcept {
    const std::size_t udpLength = length - ipLength;
    const std::uint64_t sum = OffloadSegmenter::pseudoHeaderSum(p, ipLength != IPv4Header::kSize, kProtocolUDP, udpLength);
    return InternetChecksum::finish(InternetChecksum::add(sum, p + ipLength, udpLength)) == 0;
}

}  // namespace

bool UDPCoalescer::start(const std::uint8_t* packet, std::size_t length) {
    const std::size_t ipLength = candidateIPHeader(packet, length);
    if (ipLength == 0 || !run_.empty() || !udpChecksumHolds(packet, length, ipLength)) {
        return false;
    }
    run_.begin(packet, length, ipLength, length - ipLength - kUDPHeaderSize);
    return true;
}

bool UDPCoalescer::append(const std::uint8_t* packet, std::size_t length) {
    const std::size_t ipLength = run_.ipLength();
    if (run_.empty() || run_.closed() || run_.count() >= kMaxDatagrams || candidateIPHeader(packet, length) != ipLength) {
        return false;  // a run never mixes IPv4 and IPv6
    }
    const std::size_t headers = ipLength + kUDPHeaderSize;
    const std::size_t payload = length - headers;
    bool fixedId = false;
    if (!run_.fits(payload) || !run_.ipHeaderContinues(packet, fixedId) ||
        std::memcmp(packet + ipLength, run_.bytes() + ipLength, 4) != 0 ||
        !udpChecksumHolds(packet, length, ipLength)) {
        return false;
    }
    run_.add(packet + headers, payload, fixedId);
    return true;
}

std::size_t UDPCoalescer::take(VirtioNetHeader& header, const std::uint8_t*& bytes) {
    const std::size_t ipLength = run_.ipLength();
    if (run_.count() > 1) {
        std::uint8_t* p = run_.header();
        const std::size_t udpLength = run_.length() - ipLength;
        storeNetworkOrder<std::uint16_t>(p + ipLength + 4, static_cast<std::uint16_t>(udpLength));
        const std::uint64_t sum = OffloadSegmenter::pseudoHeaderSum(p, run_.ipv6(), kProtocolUDP, udpLength);
        // The pseudo-header's sum, folded and not complemented: the kernel adds each datagram.
        InternetChecksum::store(p + ipLength + 6, static_cast<std::uint16_t>(~InternetChecksum::finish(sum)));
    }
    return run_.take(header, bytes, VirtioNetHeader::kGSOUDP, ipLength + kUDPHeaderSize, 6);
}

}  // namespace QD
