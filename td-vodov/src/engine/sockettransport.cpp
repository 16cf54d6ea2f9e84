#include "tindrel/engine/sockettransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <variant>

#include "qd/log.h"

namespace QD {

namespace {

constexpr std::size_t kSegmentControlSize = CMSG_SPACE(sizeof(std::uint16_t));
// The kernel reports the size of a joined run's datagrams as an int.
constexpr std::size_t kReceiveControlSize = CMSG_SPACE(sizeof(int));

}  // namespace

struct SocketTransport::Outgoing {
    std::array<mmsghdr, kSendBatch> messages;
    // One part per queued datagram, at the datagram's index.
    std::array<iovec, kSendBatch> parts;
    // The index of each message's first datagram.
    std::array<std::size_t, kSendBatch> first;
    struct alignas(cmsghdr) Control {
        std::uint8_t bytes[kSegmentControlSize];
    };
    std::array<Control, kSendBatch> control;
};

struct SocketTransport::Incoming {
    // Each message points at its own buffer, sender address and control space for the transport's
    // life. The buffers are only committed as the kernel writes into them.
    explicit Incoming(std::size_t bufferSize)
        : buffer_size(bufferSize),
          data(std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{kReceiveBatch} * bufferSize)) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            parts[i] = iovec{data.get() + i * buffer_size, buffer_size};
            messages[i].msg_hdr.msg_name = &from[i];
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
    }

    struct alignas(cmsghdr) Control {
        std::uint8_t bytes[kReceiveControlSize];
    };

    std::size_t buffer_size;
    std::array<mmsghdr, kReceiveBatch> messages{};
    std::array<iovec, kReceiveBatch> parts;
    std::array<sockaddr_in, kReceiveBatch> from;
    std::array<Control, kReceiveBatch> control;
    std::unique_ptr<std::uint8_t[]> data;
};

SocketTransport::SocketTransport(std::shared_ptr<IOThreadSet> ioThreads, std::uint16_t port)
    : io_threads_(std::move(ioThreads)), port_(port), socket_(AF_INET, SOCK_DGRAM, 0) {
    if (!socket_.valid()) {
        throw std::runtime_error("Failed to create socket");
    }
    const int fd = socket_.fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    std::uint16_t bound = port;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        QD_LOG(Log::Error, "Failed to bind UDP socket to port {}: {}", port,
               Socket::errorString(errno));
        bound = 0;
    } else {
        bool usable = true;
        if (port == 0) {
            sockaddr_in chosen{};
            socklen_t length = sizeof(chosen);
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&chosen), &length) != 0) {
                QD_LOG(Log::Error, "Failed to read the UDP socket's port: {}",
                       Socket::errorString(errno));
                usable = false;
                bound = 0;
            } else {
                bound = ntohs(chosen.sin_port);
            }
        }
        if (usable) {
            const int size = kSocketBufferSize;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        }
    }
    port_ = bound;

    // The kernel segments a run of datagrams handed over as one message where it knows how.
    int segment = 0;
    socklen_t segmentLength = sizeof(segment);
    gso_supported_ = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &segmentLength) == 0;
    gso_ = gso_supported_;
    // And joins a sender's runs on their way in, so that a run sent as one message arrives as one.
    const int join = 1;
    gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &join, sizeof(join)) == 0;

    outgoing_ = std::make_unique<Outgoing>();
    queued_by_thread_ = std::make_unique<bool[]>(io_threads_->threadCount());
    incoming_ = std::make_unique<Incoming>(gro_ ? kReceiveOffloadBufferSize : kReceiveBufferSize);

    io_threads_->addFileDescriptor(fd, [this] { receive(); }, [this] { flushIfIdle(); }, true);
}

SocketTransport::~SocketTransport() {
    // The handler points at this object: a later start of the threads must not call it.
    if (!io_threads_->running()) {
        io_threads_->removeFileDescriptor(socket_.fd());
    }
    flush();
    socket_.close();
}

PacketBuffer SocketTransport::createSendBuffer(const TransportAddress& /*destination*/,
                                               std::size_t size) {
    return send_pool_.take(size);
}

void SocketTransport::send(const TransportAddress& destination, PacketBuffer buffer) {
    const TransportAddress::SockAddr address = destination.toSockAddr(ipv4_mapped_);
    std::lock_guard lock(send_mutex_);
    if (pending_count_ == kSendBatch) {
        flushLocked();
    }
    Pending& entry = pending_[pending_count_++];
    has_pending_.store(true, std::memory_order_release);
    entry.buffer = std::move(buffer);
    std::visit(
        [&](const auto& sa) {
            static_assert(sizeof(sa) <= sizeof(entry.address));
            entry.address = sockaddr_in6{};
            std::memcpy(&entry.address, &sa, sizeof(sa));
            entry.address_length = sizeof(sa);
        },
        address);
    // A packet thread of the set sends the queue before it waits again; any other thread now.
    if (io_threads_->isOwnThread()) {
        queued_by_thread_[IOThreadSet::thread_id_ - 1] = true;
    } else {
        flushLocked();
    }
}

void SocketTransport::flush() {
    std::lock_guard lock(send_mutex_);
    flushLocked();
}

void SocketTransport::flushIfIdle() {
    if (!io_threads_->isOwnThread()) {
        return;
    }
    bool& queued = queued_by_thread_[IOThreadSet::thread_id_ - 1];
    if (!queued) {
        return;
    }
    queued = false;
    if (!has_pending_.load(std::memory_order_acquire)) {
        return;
    }
    std::unique_lock lock(send_mutex_, std::try_to_lock);
    if (lock) {
        flushLocked();
    }
}

bool SocketTransport::segmentationOffload() const {
    std::lock_guard lock(send_mutex_);
    return gso_;
}

void SocketTransport::setSegmentationOffload(bool enable) {
    std::lock_guard lock(send_mutex_);
    gso_ = enable && gso_supported_;
}

std::size_t SocketTransport::buildMessages(std::size_t from, bool segment) {
    Outgoing& out = *outgoing_;
    std::size_t count = 0;
    std::size_t i = from;
    while (i < pending_count_) {
        const Pending& head = pending_[i];
        const std::size_t size = head.buffer.length();
        std::size_t end = i + 1;
        if (segment && size != 0) {
            // Equal sizes to the same destination, the last one possibly shorter.
            std::size_t total = size;
            while (end < pending_count_ && end - i < kMaxSegments) {
                const Pending& next = pending_[end];
                const std::size_t length = next.buffer.length();
                if (length == 0 || length > size || total + length > kMaxSegmentedBytes ||
                    next.address_length != head.address_length ||
                    std::memcmp(&next.address, &head.address, head.address_length) != 0) {
                    break;
                }
                total += length;
                ++end;
                if (length < size) {
                    break;
                }
            }
        }
        for (std::size_t k = i; k < end; ++k) {
            out.parts[k] = iovec{pending_[k].buffer.data(), pending_[k].buffer.length()};
        }
        mmsghdr& message = out.messages[count];
        message = mmsghdr{};
        message.msg_hdr.msg_name = const_cast<sockaddr_in6*>(&head.address);
        message.msg_hdr.msg_namelen = head.address_length;
        message.msg_hdr.msg_iov = &out.parts[i];
        message.msg_hdr.msg_iovlen = end - i;
        if (end - i > 1) {
            auto& control = out.control[count];
            std::memset(control.bytes, 0, sizeof(control.bytes));
            message.msg_hdr.msg_control = control.bytes;
            message.msg_hdr.msg_controllen = sizeof(control.bytes);
            cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
            header->cmsg_level = SOL_UDP;
            header->cmsg_type = UDP_SEGMENT;
            header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto segmentSize = static_cast<std::uint16_t>(size);
            std::memcpy(CMSG_DATA(header), &segmentSize, sizeof(segmentSize));
        }
        out.first[count] = i;
        ++count;
        i = end;
    }
    return count;
}

void SocketTransport::flushLocked() {
    if (pending_count_ == 0) {
        return;
    }
    Outgoing& out = *outgoing_;
    std::size_t from = 0;
    bool segment = gso_;
    bool again = true;
    while (again) {
        again = false;
        const std::size_t count = buildMessages(from, segment);
        std::size_t next = 0;
        while (next < count) {
            const int sent = ::sendmmsg(socket_.fd(), &out.messages[next], static_cast<unsigned>(count - next),
                                        kSendFlags);
            if (sent > 0) {
                next += static_cast<std::size_t>(sent);
                continue;
            }
            if (sent == 0) {
                break;
            }
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
                break;  // the socket is full: the rest is lost, as a network would lose it
            }
            if (out.messages[next].msg_hdr.msg_iovlen > 1) {
                // Not segmented: the rest of this queue goes one datagram per message. EIO is the
                // kernel's refusal for a device that cannot take segmentation (no checksum
                // offload); other errors (a segment above the path's MTU, a bad destination) are
                // left to the datagrams one by one.
                if (error == EIO) {
                    QD_LOG(Log::Info, "UDP segmentation offload refused ({}); sending datagrams one by one",
                           Socket::errorString(error));
                    gso_ = false;
                }
                segment = false;
                from = out.first[next];
                again = true;
                break;
            }
            ++next;  // this datagram is lost (no route, a destination of the wrong family, ...)
        }
    }
    for (std::size_t i = 0; i < pending_count_; ++i) {
        pending_[i].buffer = PacketBuffer();
    }
    pending_count_ = 0;
    has_pending_.store(false, std::memory_order_release);
}

IPv4Address SocketTransport::localIPv4Address(const IPv4Address& destination) const {
    Socket probe(AF_INET, SOCK_DGRAM, 0);
    if (!probe.valid()) {
        return kIPv4NullAddress;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(1337);
    std::memcpy(&remote.sin_addr, destination.data(), 4);
    if (::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
        return kIPv4NullAddress;
    }
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return kIPv4NullAddress;
    }
    return IPv4Address(reinterpret_cast<const std::uint8_t*>(&local.sin_addr));
}

void SocketTransport::receive() {
    Incoming& in = *incoming_;
    for (std::size_t i = 0; i < in.messages.size(); ++i) {
        msghdr& header = in.messages[i].msg_hdr;
        header.msg_namelen = sizeof(sockaddr_in);  // the kernel shortens it
        if (gro_) {
            header.msg_control = in.control[i].bytes;
            header.msg_controllen = sizeof(in.control[i].bytes);
        }
    }
    // One call for the whole batch; the datagrams are handed on one by one, in the order they
    // came, so that each peer judges its counters as if they had been read singly.
    const int received = ::recvmmsg(socket_.fd(), in.messages.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < received; ++i) {
        const mmsghdr& message = in.messages[i];
        auto* bytes = static_cast<std::uint8_t*>(in.parts[i].iov_base);
        const std::size_t length = std::min<std::size_t>(message.msg_len, in.buffer_size);
        // The size of each datagram of a joined run; the whole message is one datagram without it.
        std::size_t datagram = length;
        if (gro_) {
            const msghdr& header = message.msg_hdr;
            for (const cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
                 control = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(control))) {
                if (control->cmsg_level == SOL_UDP && control->cmsg_type == UDP_GRO &&
                    control->cmsg_len >= CMSG_LEN(sizeof(int))) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(control), sizeof(size));
                    if (size > 0) {
                        datagram = std::min(length, static_cast<std::size_t>(size));
                    }
                }
            }
        }
        const sockaddr_in& from = in.from[i];
        const TransportAddress sender(IPv4Address(reinterpret_cast<const std::uint8_t*>(&from.sin_addr)),
                                      ntohs(from.sin_port));
        std::size_t offset = 0;
        do {
            const std::size_t size = std::min(datagram, length - offset);
            // A datagram longer than a plain receive buffer is cut as a plain read would cut it.
            const std::size_t kept = std::min(size, kReceiveBufferSize);
            PacketBuffer packet(bytes + offset, kept, nullptr);
            packet.setLength(kept);
            recv_callback_(sender, std::move(packet));
            offset += size;
        } while (offset < length);
    }
}

}  // namespace QD
