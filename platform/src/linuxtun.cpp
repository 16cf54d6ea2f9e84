#include "platform/linuxtun.h"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace QD::Platform {

namespace {

// Checksum and TCP segmentation offload for IPv4 and IPv6.
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

}  // namespace

LinuxTun::LinuxTun(std::string_view nameTemplate, bool offloads, unsigned queues) {
    if (nameTemplate.size() >= IFNAMSIZ) {
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "TUN interface name");
    }
    struct ifreq ifr {};
    for (bool withOffloads : {offloads, false}) {
        fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd_ == -1) {
            throw std::system_error(errno, std::generic_category(), "Failed to open /dev/net/tun");
        }
        ifr = {};
        ifr.ifr_flags = IFF_TUN;  // with packet information
        if (queues > 1) {
            ifr.ifr_flags |= IFF_MULTI_QUEUE;
        }
        if (withOffloads) {
            ifr.ifr_flags |= IFF_VNET_HDR;
        }
        std::memcpy(ifr.ifr_name, nameTemplate.data(), nameTemplate.size());
        if (::ioctl(fd_, TUNSETIFF, &ifr) != 0) {
            const int error = errno;
            ::close(fd_);
            if (withOffloads) {
                continue;
            }
            throw std::system_error(error, std::generic_category(), "Failed to create TUN interface");
        }
        if (withOffloads && ::ioctl(fd_, TUNSETOFFLOAD, kOffloads) != 0) {
            ::close(fd_);  // the interface goes with it
            continue;
        }
        offloads_ = withOffloads;
        break;
    }
    name_.assign(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
    index_ = static_cast<int>(::if_nametoindex(name_.c_str()));
    if (index_ == 0) {
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "Failed to find TUN interface");
    }
    // The further queues attach to the interface by its name, with the same flags; the kernel
    // spreads the packets it sends into the tunnel over them by flow. A queue it refuses is left
    // out: the tunnel works with the queues it has.
    for (unsigned i = 1; i < queues; ++i) {
        const int queue = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (queue == -1) {
            break;
        }
        struct ifreq attach = ifr;
        if (::ioctl(queue, TUNSETIFF, &attach) != 0) {
            ::close(queue);
            break;
        }
        queues_.push_back(queue);
    }
}

LinuxTun::~LinuxTun() {
    for (int queue : queues_) {
        ::close(queue);
    }
    ::close(fd_);
}

}  // namespace QD::Platform
