// Messages that the tunnel's descriptor delivers, as the tunnel device reads them: a 4-byte
// framing word, then the packet, in reads of up to the device's buffer size; on a descriptor with
// offloads (a Linux TUN opened with a virtio-net header) the header sits between the two, and the
// packet may be a TCP super-packet to cut into segments or carry a checksum to complete. The input
// is a run of messages, each a 16-bit big-endian length and its bytes (cut at the input's end); a
// length with its top bit set goes to the device with offloads, the rest to the one without.
//
// Without offloads every packet handed on begins with its version's nibble and holds what the read
// returned, less the framing word. With offloads what is handed on must follow from the message
// alone: a packet as it came, or with its checksum completed; or the segments of a super-packet,
// each with its own lengths, identification, sequence number, flags and correct checksums, their
// payloads the super-packet's in order, which every super-packet that fits together gives. All
// that it handed on then goes through the coalescer that joins written segments: whatever it
// joins, cut up again, gives back exactly the segments that went in.
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../engine/wirechecksums.h"
#include "manualclock.h"
#include "platform/kernelcontrol.h"
#include "qd/eventloop.h"
#include "qd/log.h"
#include "qd/socket.h"
#include "tindrel/engine/iothreadset.h"
#include "tindrel/engine/mactundevice.h"
#include "tindrel/engine/offloadsegmenter.h"
#include "tindrel/engine/tcpcoalescer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using QD::MacTunDevice;
using QD::OffloadSegmenter;
using QD::TCPCoalescer;
using QD::VirtioNetHeader;
using QD::Platform::KernelControl;
using QD::Test::fold;
using QD::Test::sum16;

constexpr std::size_t kVirtioSize = sizeof(VirtioNetHeader);
constexpr std::uint8_t kFIN = 0x01;
constexpr std::uint8_t kPSH = 0x08;
constexpr std::uint8_t kCWR = 0x80;

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t{be16(p)} << 16 | be16(p + 2); }

// One tunnel device over a packet socket pair; the harness plays the kernel at the other end. The
// registration only tells the device's construction what the descriptor is.
struct Device {
    Device(const std::shared_ptr<QD::IOThreadSet>& threads, KernelControl::Framing framing, bool offloads) {
        auto pair = QD::Socket::socketPair(SOCK_SEQPACKET);
        device = std::move(pair.first);
        kernel = std::move(pair.second);
        KernelControl::registerSocket(device.fd(), KernelControl::kTunnelControlName, framing, offloads);
        tun = std::make_unique<MacTunDevice>(threads, nullptr);
        KernelControl::unregisterSocket(device.fd());
        tun->ipv4_handler_ = [this](QD::PacketBuffer&& packet) { keep(packet, 4); };
        tun->ipv6_handler_ = [this](QD::PacketBuffer&& packet) { keep(packet, 6); };
    }

    void keep(const QD::PacketBuffer& packet, unsigned version) {
        const std::uint8_t* at = packet.data() + packet.position();
        check(packet.remaining() != 0 && (at[0] >> 4) == version);
        handed.emplace_back(at, at + packet.remaining());
    }

    // Delivers one message and lets the device read it; false when the socket took none.
    bool read(const Bytes& message) {
        handed.clear();
        if (::send(kernel.fd(), message.data(), message.size(), MSG_DONTWAIT) < 0) {
            return false;
        }
        tun->recv();
        return true;
    }

    QD::Socket device;
    QD::Socket kernel;
    std::unique_ptr<MacTunDevice> tun;
    std::vector<Bytes> handed;
};

struct Setup {
    Setup() { QD::Log::log_threshold.store(QD::Log::Critical); }

    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    // The packet threads are never started: the reads happen here, one message at a time.
    std::shared_ptr<QD::IOThreadSet> threads = std::make_shared<QD::IOThreadSet>(1, &loop);
    Device plain{threads, KernelControl::Framing::AddressFamily, false};
    Device offloaded{threads, KernelControl::Framing::EtherType, true};
    Bytes scratch = Bytes(TCPCoalescer::kMaxSize);
};

void readPlain(Device& device, const Bytes& message) {
    if (!device.read(message)) {
        return;
    }
    // What a read of the device's buffer size returns, less the framing word.
    const std::size_t read = std::min(message.size(), MacTunDevice::kMaxReadSize);
    const std::size_t expected = read < 4 ? 0 : read - 4;
    // A packet of version 4 or 6 is handed on whole, anything else is not.
    const unsigned version = expected == 0 ? 0 : message[4] >> 4;
    if (version != 4 && version != 6) {
        check(device.handed.empty());
        return;
    }
    check(device.handed.size() == 1 && device.handed[0] == Bytes(message.begin() + 4, message.begin() + 4 + expected));
}

// A packet without segmentation: as it came, or with the checksum at start + offset filled in over
// the bytes from start on, when the header asks for it and the field lies inside the packet.
void checkWhole(const VirtioNetHeader& header, Bytes packet, const std::vector<Bytes>& handed) {
    if (header.flags & VirtioNetHeader::kNeedsChecksum) {
        const std::size_t start = header.checksum_start;
        const std::size_t field = start + header.checksum_offset;
        if (start > packet.size() || field + 2 > packet.size()) {
            check(handed.empty());
            return;
        }
        const std::uint16_t sum = static_cast<std::uint16_t>(~fold(sum16(packet.data() + start, packet.size() - start)));
        packet[field] = static_cast<std::uint8_t>(sum >> 8);
        packet[field + 1] = static_cast<std::uint8_t>(sum);
    }
    const unsigned version = packet[0] >> 4;
    check(version == 4 || version == 6 ? handed.size() == 1 && handed[0] == packet : handed.empty());
}

// A TCP super-packet: refused whole, or cut into the segments that the wire would have carried.
void checkSegments(const VirtioNetHeader& header, const Bytes& packet, const std::vector<Bytes>& handed) {
    const bool ipv6 = (header.gso_type & ~VirtioNetHeader::kGSOECN) == VirtioNetHeader::kGSOTCPv6;
    const std::size_t length = packet.size();
    const std::size_t ip = ipv6 ? 40 : std::size_t{packet[0] & 0x0fu} * 4;
    const std::size_t mss = header.gso_size;
    // Whether the header and the packet fit together: the version of the type, TCP right behind a
    // whole IP header, a whole TCP header, and room for one segment in a read's buffer.
    bool fits = (packet[0] >> 4) == (ipv6 ? 6 : 4) && ip >= 20 && length >= ip + 20 &&
                packet[ipv6 ? 6 : 9] == 6 && mss > 0;
    const std::size_t tcpHeader = fits ? static_cast<std::size_t>(packet[ip + 12] >> 4) * 4 : 0;
    const std::size_t headers = ip + tcpHeader;
    fits = fits && tcpHeader >= 20 && length >= headers && headers + mss <= MacTunDevice::kMaxReadSize;
    if (!fits) {
        check(handed.empty());
        return;
    }
    const std::size_t payload = length - headers;
    check(handed.size() == std::max<std::size_t>(1, (payload + mss - 1) / mss));
    const std::uint8_t* tcp = packet.data() + ip;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < handed.size(); ++i) {
        const Bytes& s = handed[i];
        const std::size_t chunk = std::min(mss, payload - offset);
        check(s.size() == headers + chunk);
        if (ipv6) {
            check(std::equal(s.begin(), s.begin() + 4, packet.begin()) && be16(&s[4]) == tcpHeader + chunk &&
                  std::equal(s.begin() + 6, s.begin() + 40, packet.begin() + 6));
        } else {
            check(s[0] == packet[0] && s[1] == packet[1] && be16(&s[2]) == s.size() &&
                  be16(&s[4]) == static_cast<std::uint16_t>(be16(&packet[4]) + i) &&
                  std::equal(s.begin() + 6, s.begin() + 10, packet.begin() + 6) &&
                  std::equal(s.begin() + 12, s.begin() + static_cast<std::ptrdiff_t>(ip), packet.begin() + 12));
        }
        const std::uint8_t* segmentTcp = s.data() + ip;
        std::uint8_t flags = tcp[13];
        if (i + 1 < handed.size()) {
            flags &= static_cast<std::uint8_t>(~(kFIN | kPSH));
        }
        if (i > 0) {
            flags &= static_cast<std::uint8_t>(~kCWR);
        }
        check(std::equal(segmentTcp, segmentTcp + 4, tcp) && be32(segmentTcp + 4) == static_cast<std::uint32_t>(be32(tcp + 4) + offset) &&
              std::equal(segmentTcp + 8, segmentTcp + 13, tcp + 8) && segmentTcp[13] == flags &&
              std::equal(segmentTcp + 14, segmentTcp + 16, tcp + 14) &&
              std::equal(segmentTcp + 18, segmentTcp + tcpHeader, tcp + 18) &&
              std::equal(s.begin() + static_cast<std::ptrdiff_t>(headers), s.end(),
                         packet.begin() + static_cast<std::ptrdiff_t>(headers + offset)));
        check(QD::Test::tcpChecksumsHold(s));
        offset += chunk;
    }
}

// What a joined run gives back when cut up again: the segment as it went in, except that a run of
// IPv4 segments with DF that kept one identification gets it counted up, as the kernel's own
// segmentation does.
Bytes afterRoundTrip(const std::vector<const Bytes*>& joined, std::size_t i) {
    Bytes expected = *joined[i];
    if ((expected[0] >> 4) == 4 && joined.size() > 1 && be16(&(*joined[1])[4]) == be16(&(*joined[0])[4])) {
        const std::uint16_t id = static_cast<std::uint16_t>(be16(&(*joined[0])[4]) + i);
        expected[4] = static_cast<std::uint8_t>(id >> 8);
        expected[5] = static_cast<std::uint8_t>(id);
        QD::Test::sealTCP(expected);
    }
    return expected;
}

// The packets in order through the coalescer: every run it holds, written out and cut up again,
// is the packets it joined; a packet that it takes has correct checksums.
void coalesce(const std::vector<Bytes>& packets, Bytes& scratch) {
    TCPCoalescer coalescer;
    std::vector<const Bytes*> joined;
    const auto flush = [&] {
        if (coalescer.empty()) {
            return;
        }
        VirtioNetHeader header;
        const std::uint8_t* bytes = nullptr;
        const std::size_t length = coalescer.take(header, bytes);
        std::vector<Bytes> out;
        if (joined.size() == 1) {
            check(header.gso_type == VirtioNetHeader::kGSONone && header.flags == 0);
            out.emplace_back(bytes, bytes + length);
        } else {
            Bytes run(bytes, bytes + length);
            OffloadSegmenter::segment(header, run.data(), run.size(), scratch.data(), scratch.size(),
                                      [](void* context, std::uint8_t* segment, std::size_t size) {
                                          static_cast<std::vector<Bytes>*>(context)->emplace_back(segment, segment + size);
                                      },
                                      &out);
        }
        check(out.size() == joined.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            check(out[i] == afterRoundTrip(joined, i));
        }
        joined.clear();
    };
    for (const Bytes& packet : packets) {
        if (coalescer.append(packet.data(), packet.size())) {
            joined.push_back(&packet);
            continue;
        }
        flush();
        if (coalescer.start(packet.data(), packet.size())) {
            check(QD::Test::tcpChecksumsHold(packet));
            joined.push_back(&packet);
        }
    }
    flush();
}

// What the device with offloads handed on is then written back, in order, as a packet thread
// writes what it forwards: through the coalescer.
void readOffloaded(Device& device, const Bytes& message, std::vector<Bytes>& written) {
    if (!device.read(message)) {
        return;
    }
    if (message.size() <= 4 + kVirtioSize) {
        check(device.handed.empty());
        return;
    }
    VirtioNetHeader header;
    std::memcpy(&header, message.data() + 4, kVirtioSize);
    const Bytes packet(message.begin() + 4 + kVirtioSize, message.end());
    const std::uint8_t gso = header.gso_type & static_cast<std::uint8_t>(~VirtioNetHeader::kGSOECN);
    if (gso == VirtioNetHeader::kGSONone) {
        checkWhole(header, packet, device.handed);
    } else if (gso == VirtioNetHeader::kGSOTCPv4 || gso == VirtioNetHeader::kGSOTCPv6) {
        checkSegments(header, packet, device.handed);
    } else {
        check(device.handed.empty());
    }
    written.insert(written.end(), device.handed.begin(), device.handed.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    std::vector<Bytes> written;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const bool offloads = (data[at] & 0x80) != 0;
        std::size_t length = static_cast<std::size_t>((data[at] & 0x7f) << 8 | data[at + 1]);
        at += 2;
        length = std::min(length, size - at);
        const Bytes message(data + at, data + at + length);
        at += length;
        if (offloads) {
            readOffloaded(setup.offloaded, message, written);
        } else {
            readPlain(setup.plain, message);
        }
    }
    coalesce(written, setup.scratch);
    return 0;
}
