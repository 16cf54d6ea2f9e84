#include "tindrel/engine/sockettransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <variant>

#include "qd/log.h"

namespace QD {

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

    io_threads_->addFileDescriptor(fd, [this] { receive(); }, nullptr, true);
}

SocketTransport::~SocketTransport() {
    // The handler points at this object: a later start of the threads must not call it.
    if (!io_threads_->running()) {
        io_threads_->removeFileDescriptor(socket_.fd());
    }
    socket_.close();
}

PacketBuffer SocketTransport::createSendBuffer(const TransportAddress& /*destination*/,
                                               std::size_t size) {
    return PacketBuffer(size);
}

void SocketTransport::send(const TransportAddress& destination, PacketBuffer buffer) {
    const TransportAddress::SockAddr address = destination.toSockAddr(ipv4_mapped_);
    std::visit(
        [&](const auto& sa) {
            ::sendto(socket_.fd(), buffer.data(), buffer.length(), kSendFlags,
                     reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
        },
        address);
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
    std::uint8_t datagram[kReceiveBufferSize];
    for (int i = 0; i < kReceiveBatch; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t received = ::recvfrom(socket_.fd(), datagram, sizeof(datagram), 0,
                                            reinterpret_cast<sockaddr*>(&from), &length);
        if (received < 0) {
            return;
        }
        PacketBuffer packet(datagram);
        packet.setLength(static_cast<std::size_t>(received));
        const TransportAddress sender(IPv4Address(reinterpret_cast<const std::uint8_t*>(&from.sin_addr)),
                                      ntohs(from.sin_port));
        recv_callback_(sender, std::move(packet));
    }
}

}  // namespace QD
