/*
 * Carries UDP datagrams between nodes on loopback, with one socket per node standing for its
 * public address. A single thread polls the sockets: the socket a datagram arrives on gives the
 * receiver, its source port gives the sender, and the rule turns it into zero or more datagrams
 * that leave from the sender's socket. The mutex covers the rule and the counts, which test
 * threads also use; sockets and ports stay unchanged once the thread runs.
 */
#include "udprelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>

namespace QD::Testkit {

UDPRelay::UDPRelay(std::vector<std::uint16_t> ports)
    : ports_(std::move(ports)), passed_(ports_.size(), std::vector<std::size_t>(ports_.size(), 0)) {
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        Socket socket(AF_INET, SOCK_DGRAM, 0);
        if (!socket.valid()) {
            throw std::runtime_error("UDPRelay: no socket");
        }
        const IPv4Address address(("127.0." + std::to_string(i + 1) + ".1").c_str());
        sockaddr_in local{};
        local.sin_family = AF_INET;
        std::memcpy(&local.sin_addr, address.data(), 4);
        if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
            throw std::runtime_error("UDPRelay: bind failed");
        }
        // The bind used port 0, so the system picked a free port; it has to be read back for
        // public_ to name it.
        socklen_t length = sizeof(local);
        ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length);
        public_.emplace_back(address, ntohs(local.sin_port));
        sockets_.push_back(std::move(socket));
    }
    // Started last, since run() reads sockets_ and ports_ without the lock.
    thread_ = std::thread([this] { run(); });
}

UDPRelay::~UDPRelay() {
    // run() polls without a timeout, so without this join() would hang.
    wakeup_.wake();
    thread_.join();
}

TransportAddress UDPRelay::publicAddress(std::size_t node) const { return public_.at(node); }

void UDPRelay::setRule(Rule rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
}

void UDPRelay::inject(std::size_t from, std::size_t to, const Bytes& bytes) { forward(from, to, bytes); }

std::size_t UDPRelay::passed(std::size_t from, std::size_t to) const {
    std::lock_guard lock(mutex_);
    return passed_.at(from).at(to);
}

// Sends from the socket of `from`, so the receiver sees the sender's public address as the source.
// Takes the mutex itself, so callers must not hold it.
void UDPRelay::forward(std::size_t from, std::size_t to, const Bytes& bytes) {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    destination.sin_port = htons(ports_.at(to));
    {
        // Counted before it leaves: a test that sees the datagram's effect must see it counted.
        std::lock_guard lock(mutex_);
        ++passed_[from][to];
    }
    ::sendto(sockets_.at(from).fd(), bytes.data(), bytes.size(), kSendFlags,
             reinterpret_cast<const sockaddr*>(&destination), sizeof(destination));
}

void UDPRelay::run() {
    std::vector<pollfd> set;
    for (const Socket& socket : sockets_) {
        set.push_back(pollfd{socket.fd(), POLLIN, 0});
    }
    // Last in the set, so that the indices before it match those of sockets_.
    set.push_back(pollfd{wakeup_.readFd(), POLLIN, 0});
    std::uint8_t buffer[4096];
    for (;;) {
        ::poll(set.data(), set.size(), -1);
        if (set.back().revents & POLLIN) {
            return;
        }
        for (std::size_t to = 0; to < sockets_.size(); ++to) {
            if (!(set[to].revents & POLLIN)) {
                continue;
            }
            sockaddr_in source{};
            socklen_t length = sizeof(source);
            const ssize_t received = ::recvfrom(sockets_[to].fd(), buffer, sizeof(buffer), MSG_DONTWAIT,
                                                reinterpret_cast<sockaddr*>(&source), &length);
            if (received < 0) {
                continue;
            }
            // ports_.size() stands for no match: with three nodes, 3 means an unknown sender.
            std::size_t from = ports_.size();
            for (std::size_t i = 0; i < ports_.size(); ++i) {
                if (ports_[i] == ntohs(source.sin_port)) {
                    from = i;
                }
            }
            if (from == ports_.size()) {
                continue;  // not one of the nodes
            }
            Datagram datagram{from, to, Bytes(buffer, buffer + received)};
            std::vector<Bytes> out;
            {
                // The rule runs under the mutex, so it must not call setRule(), inject() or
                // passed(), which lock it too. The block ends before forward() for the same
                // reason.
                std::lock_guard lock(mutex_);
                out = rule_ ? rule_(datagram) : std::vector<Bytes>{datagram.bytes};
            }
            for (const Bytes& bytes : out) {
                forward(from, to, bytes);
            }
        }
    }
}

}  // namespace QD::Testkit
