/*
 * Stands in for the network side of a node. A sent datagram goes either to the forward function,
 * if one is set, or into a list guarded by the mutex, where waitForSent is woken to count it.
 * Incoming datagrams go straight from deliver to the receive callback, with no lock held.
 */
#include "faketransport.h"

#include <stdexcept>
#include <utility>

namespace QD::Testkit {

PacketBuffer FakeTransport::createSendBuffer(const TransportAddress& /*destination*/, std::size_t size) {
    return PacketBuffer(size);
}

void FakeTransport::send(const TransportAddress& destination, PacketBuffer buffer) {
    if (destination.isNull()) {
        throw std::runtime_error("Unsupported destination address");
    }
    std::vector<std::uint8_t> bytes(buffer.data(), buffer.data() + buffer.length());
    // Read without the lock, which is why it has to be set before traffic starts. Forwarded
    // datagrams are not recorded, so sent and waitForSent do not see them.
    if (forward_) {
        forward_(destination, std::move(bytes));
        return;
    }
    std::lock_guard lock(mutex_);
    sent_.push_back(Datagram{destination, std::move(bytes)});
    cond_.notify_all();
}

IPv4Address FakeTransport::localIPv4Address(const IPv4Address& /*destination*/) const {
    std::lock_guard lock(mutex_);
    return local_address_;
}

void FakeTransport::setLocalAddress(const IPv4Address& address) {
    std::lock_guard lock(mutex_);
    local_address_ = address;
}

void FakeTransport::setForward(Forward forward) { forward_ = std::move(forward); }

void FakeTransport::deliver(const TransportAddress& source, const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> copy = bytes;
    // The buffer refers to the local copy, and its empty deleter leaves that memory to the vector.
    // A receiver may change the bytes without touching the caller's, but must not keep the buffer
    // after the callback returns.
    PacketBuffer datagram(copy.data(), copy.size(), [](std::uint8_t*) {});
    recv_callback_(source, std::move(datagram));
}

std::vector<FakeTransport::Datagram> FakeTransport::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::size_t FakeTransport::sentCount() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
}

std::vector<FakeTransport::Datagram> FakeTransport::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
}

bool FakeTransport::waitForSent(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts what is in the list now, so a take before the wait starts the count again.
    return cond_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
}

}  // namespace QD::Testkit
