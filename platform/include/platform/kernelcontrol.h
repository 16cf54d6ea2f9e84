#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace QD::Platform {

class ReadRing;

// Kernel-control sockets as the tunnel device sees them. A descriptor counts as a control socket
// when it is a Linux TUN descriptor attached to an interface (opened with the 4-byte packet
// information header, as the layer opens them), which is connected to the tunnel control, or when it was registered here (a stand-in
// that tests make from a socket pair).
class KernelControl {
public:
    // The name of the tunnel control.
    static constexpr std::string_view kTunnelControlName = "com.apple.net.utun_control";

    // What the 4 bytes before each packet hold: the address family (2 and 30) or the Linux TUN
    // packet information with the ethertype (0x0800 and 0x86DD).
    enum class Framing { AddressFamily, EtherType };

    // The 4-byte words to write before an IPv4 and an IPv6 packet, in the order they are written.
    struct FramingWords {
        std::uint32_t ipv4;
        std::uint32_t ipv6;
    };

    // The id of the control that `fd` is connected to; empty when `fd` is no control socket.
    static std::optional<std::uint32_t> peerControlId(int fd);

    // The id of the control called `name`, asked on the control socket `fd`; empty when `fd` is no
    // control socket or no control has that name.
    static std::optional<std::uint32_t> controlId(int fd, std::string_view name);

    // The words that the control socket `fd` wants before each packet (address family words for a
    // descriptor that is no control socket).
    static FramingWords framingWords(int fd);
    static FramingWords framingWords(Framing framing);

    // The size of the virtio-net header that follows the 4 framing bytes of every packet read from
    // or written to `fd`: 10 on a Linux TUN with offloads (or a socket registered so), else 0.
    static std::size_t virtioHeaderSize(int fd);

    // On a descriptor with the virtio-net header: turns on UDP segmentation offload beside the
    // checksum and TCP offloads, so that one write may carry a run of UDP datagrams (and a read
    // may too). False, with the other offloads left as they were, where the kernel refuses it
    // (before Linux 6.2) or the descriptor has no such header.
    static bool enableUDPSegmentation(int fd);

    // The further queues of the multi-queue tunnel whose first queue is `fd`, in the order of
    // their descriptors: the other Linux TUN descriptors attached to the same interface, or the
    // sockets registered as its queues. Empty for a single queue.
    static std::vector<int> furtherQueues(int fd);
    // Makes the registered socket `fd` count as a further queue of the registered socket `first`.
    static void registerQueue(int fd, int first);

    // A ring that reads packets from the control socket `fd` ahead of its reader (see ReadRing),
    // `buffers` of `bufferSize` bytes; null where the kernel offers none, and the reader reads the
    // descriptor itself. A registered socket gets one only when registered with `readRing`.
    static std::unique_ptr<ReadRing> openReadRing(int fd, std::uint32_t buffers, std::size_t bufferSize);

    // Makes `fd` count as a socket connected to the control `controlName`, framed as `framing`
    // (and with a virtio-net header behind the framing word when `virtioHeader`, taking UDP
    // segmentation offload when `udpSegmentation`, read through a ring when `readRing`); returns
    // the control's id. Registering a descriptor again replaces its entry.
    static std::uint32_t registerSocket(int fd, std::string_view controlName, Framing framing,
                                        bool virtioHeader = false, bool udpSegmentation = false,
                                        bool readRing = false);
    static void unregisterSocket(int fd);

    // Whether `fd` is a Linux TUN (not TAP) descriptor attached to an interface.
    static bool isLinuxTun(int fd);
};

}  // namespace QD::Platform
