/*
 * Answers what a tunnel descriptor is and can do: its control id, packet framing, virtio header
 * size, further queues and read ring. Each question goes first to a table of registered
 * descriptors, whose entries answer from stored values, and otherwise to the kernel if the
 * descriptor is a Linux TUN. The table is keyed by descriptor number, so an entry has to be
 * unregistered before the number is reused for something else. A queue is linked to its first
 * descriptor by registerQueue after registerSocket has made its entry.
 */
#include "platform/kernelcontrol.h"

#include "platform/readring.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace QD::Platform {

namespace {

// The descriptors searched for the further queues of a tunnel, as the tunnel device searches.
constexpr int kMaxDescriptor = 1023;

// The character device /dev/net/tun.
constexpr unsigned kTunMajor = 10;
constexpr unsigned kTunMinor = 200;

// What a registered descriptor claims to support; queue_of is the first queue's descriptor, or -1
// when this is not a further queue.
struct Registration {
    std::uint32_t control_id;
    KernelControl::Framing framing;
    bool virtio_header;
    bool udp_segmentation;
    bool read_ring;
    int queue_of = -1;
};

// TUN_F_USO4 and TUN_F_USO6 (Linux 6.2), which older system headers lack.
constexpr unsigned kUDPSegmentation4 = 0x20;
constexpr unsigned kUDPSegmentation6 = 0x40;

// struct virtio_net_hdr, as a TUN with IFF_VNET_HDR carries it by default.
constexpr std::size_t kVirtioHeaderSize = 10;

struct Registry {
    std::mutex mutex;
    // The tunnel control has id 1 from the start, the same id that peerControlId gives an
    // unregistered TUN.
    std::map<std::string, std::uint32_t, std::less<>> ids{{std::string(KernelControl::kTunnelControlName), 1}};
    std::map<int, Registration> sockets;
};

Registry& registry() {
    static Registry* instance = new Registry();
    return *instance;
}

// Returns a copy, so callers can use the entry after the mutex is released and may lock the
// registry again themselves.
std::optional<Registration> registration(int fd) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.sockets.find(fd);
    if (it == r.sockets.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace

bool KernelControl::isLinuxTun(int fd) {
    struct stat st {};
    // The device numbers are checked before the ioctl, so that the TUN request goes to no other
    // kind of descriptor.
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != kTunMajor ||
        minor(st.st_rdev) != kTunMinor) {
        return false;
    }
    struct ifreq ifr {};
    if (::ioctl(fd, TUNGETIFF, &ifr) != 0) {
        return false;  // not attached to an interface
    }
    // The answer cannot show IFF_NO_PI (its bit also reports "no filter"); the layer's own TUN
    // interfaces always carry the packet information header.
    return (ifr.ifr_flags & IFF_TUN) != 0;
}

std::optional<std::uint32_t> KernelControl::peerControlId(int fd) {
    if (auto entry = registration(fd)) {
        return entry->control_id;
    }
    if (isLinuxTun(fd)) {
        return 1;  // the tunnel control
    }
    return std::nullopt;
}

std::optional<std::uint32_t> KernelControl::controlId(int fd, std::string_view name) {
    if (!peerControlId(fd)) {
        return std::nullopt;
    }
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.ids.find(name);
    if (it == r.ids.end()) {
        return std::nullopt;
    }
    return it->second;
}

KernelControl::FramingWords KernelControl::framingWords(Framing framing) {
    switch (framing) {
    case Framing::EtherType:
        // struct tun_pi: 16-bit flags (0), then the ethertype in network order.
        return {htonl(0x0800), htonl(0x86DD)};
    case Framing::AddressFamily:
        break;
    }
    // The second word is the literal 30, not this system's AF_INET6, which is 10 on Linux.
    return {htonl(2), htonl(30)};
}

KernelControl::FramingWords KernelControl::framingWords(int fd) {
    if (auto entry = registration(fd)) {
        return framingWords(entry->framing);
    }
    // A descriptor that is neither registered nor a TUN gets the address family framing instead of
    // an error.
    return framingWords(isLinuxTun(fd) ? Framing::EtherType : Framing::AddressFamily);
}

std::size_t KernelControl::virtioHeaderSize(int fd) {
    if (auto entry = registration(fd)) {
        return entry->virtio_header ? kVirtioHeaderSize : 0;
    }
    if (!isLinuxTun(fd)) {
        return 0;
    }
    struct ifreq ifr {};
    if (::ioctl(fd, TUNGETIFF, &ifr) != 0 || (ifr.ifr_flags & IFF_VNET_HDR) == 0) {
        return 0;
    }
    int size = 0;
    // A failed query or a size below 10 falls back to the 10-byte header; a larger one, such as
    // 12, is returned as the kernel reports it, since packets then start after that many bytes.
    if (::ioctl(fd, TUNGETVNETHDRSZ, &size) != 0 || size < static_cast<int>(kVirtioHeaderSize)) {
        return kVirtioHeaderSize;
    }
    return static_cast<std::size_t>(size);
}

// For a registered descriptor this reports the stored abilities; for a TUN it changes the
// interface's offload flags.
bool KernelControl::enableUDPSegmentation(int fd) {
    if (auto entry = registration(fd)) {
        return entry->virtio_header && entry->udp_segmentation;
    }
    // Without the virtio header a packet has no place for its segmentation details, so the offload
    // is not requested.
    if (virtioHeaderSize(fd) == 0) {
        return false;
    }
    // The kernel takes the whole set or refuses it; refused, the set without UDP stays in force.
    constexpr unsigned kWithoutUDP = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd, TUNSETOFFLOAD, kWithoutUDP | kUDPSegmentation4 | kUDPSegmentation6) == 0) {
        return true;
    }
    ::ioctl(fd, TUNSETOFFLOAD, kWithoutUDP);
    return false;
}

// For registered descriptors, links run from a further queue to the first one, so asking with a
// further queue's descriptor finds nothing. For a TUN, any attached queue finds the others by the
// shared interface name.
std::vector<int> KernelControl::furtherQueues(int fd) {
    std::vector<int> queues;
    if (registration(fd)) {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& [other, entry] : r.sockets) {
            if (entry.queue_of == fd) {
                queues.push_back(other);
            }
        }
        return queues;
    }
    struct ifreq first {};
    if (!isLinuxTun(fd) || ::ioctl(fd, TUNGETIFF, &first) != 0 || (first.ifr_flags & IFF_MULTI_QUEUE) == 0) {
        return queues;
    }
    // Tries each number in turn; closed ones drop out because fstat fails on them. A queue with a
    // descriptor above 1023 is not found.
    for (int other = 0; other <= kMaxDescriptor; ++other) {
        struct ifreq attached {};
        if (other != fd && isLinuxTun(other) && ::ioctl(other, TUNGETIFF, &attached) == 0 &&
            std::strncmp(attached.ifr_name, first.ifr_name, IFNAMSIZ) == 0) {
            queues.push_back(other);
        }
    }
    return queues;
}

void KernelControl::registerQueue(int fd, int first) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // An unregistered descriptor is ignored, so calling this before registerSocket has no effect.
    if (auto it = r.sockets.find(fd); it != r.sockets.end()) {
        it->second.queue_of = first;
    }
}

std::unique_ptr<ReadRing> KernelControl::openReadRing(int fd, std::uint32_t buffers, std::size_t bufferSize) {
    // Null means no ring, either because the descriptor does not offer one or because
    // ReadRing::open could not set it up.
    if (auto entry = registration(fd)) {
        return entry->read_ring ? ReadRing::open(fd, buffers, bufferSize) : nullptr;
    }
    return isLinuxTun(fd) ? ReadRing::open(fd, buffers, bufferSize) : nullptr;
}

std::uint32_t KernelControl::registerSocket(int fd, std::string_view controlName, Framing framing,
                                            bool virtioHeader, bool udpSegmentation, bool readRing) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.ids.find(controlName);
    if (it == r.ids.end()) {
        // Names are not removed, so size plus one is unused: the first new name gets 2, the next
        // 3, and a name registered again keeps its id.
        const auto id = static_cast<std::uint32_t>(r.ids.size() + 1);
        it = r.ids.emplace(std::string(controlName), id).first;
    }
    // Replaces an earlier entry for the same descriptor, and with it any queue link, which returns
    // to -1.
    r.sockets[fd] = Registration{it->second, framing, virtioHeader, udpSegmentation, readRing, -1};
    return it->second;
}

void KernelControl::unregisterSocket(int fd) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sockets.erase(fd);
}

}  // namespace QD::Platform
