#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace QD::Platform {

// A Linux TUN interface: IP packets with the 4-byte packet information header before each. The
// interface lives in the network namespace of the thread that opens it and goes away when the
// descriptor is closed.
//
// Asked for offloads, it opens the interface with a virtio-net header behind the packet
// information and turns on checksum and TCP segmentation offload, so that one read can carry a
// TCP super-packet for the reader to cut up; where the kernel refuses either, it opens the plain
// interface instead.
class LinuxTun {
public:
    // Opens /dev/net/tun (close-on-exec) and attaches it to a new interface named after
    // `nameTemplate`, where "%d" is numbered by the kernel; with `queues` above 1 the interface
    // has that many queues (fewer where the kernel refuses more), each a descriptor of its own,
    // over which the kernel spreads the flows it sends into the tunnel. Throws std::system_error.
    explicit LinuxTun(std::string_view nameTemplate, bool offloads = false, unsigned queues = 1);
    LinuxTun(const LinuxTun&) = delete;
    LinuxTun& operator=(const LinuxTun&) = delete;
    ~LinuxTun();

    // The first queue.
    int fd() const noexcept { return fd_; }
    // The queues after the first.
    const std::vector<int>& furtherQueues() const noexcept { return queues_; }
    const std::string& name() const noexcept { return name_; }
    int index() const noexcept { return index_; }
    // Whether the interface carries the virtio-net header with offloads on.
    bool offloads() const noexcept { return offloads_; }

private:
    int fd_ = -1;
    std::vector<int> queues_;
    std::string name_;
    int index_ = 0;
    bool offloads_ = false;
};

}  // namespace QD::Platform
