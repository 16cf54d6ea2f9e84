/*
 * Runs a fake transport's delivery on a packet thread. deliver() queues datagrams and writes a
 * byte to a non-blocking pipe, the thread set calls pass() when the pipe is readable, and pass()
 * counts itself so that deliver() can wait on the count.
 */
#include "packetthreaddelivery.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace QD::Testkit {

PacketThreadDelivery::PacketThreadDelivery() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
        throw std::runtime_error("PacketThreadDelivery: no pipe");
    }
}

PacketThreadDelivery::~PacketThreadDelivery() {
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void PacketThreadDelivery::attach(IOThreadSet& threads, FakeTransport& transport) {
    threads.addFileDescriptor(fds_[0], [this, &transport] { pass(transport); }, {}, true);
}

void PacketThreadDelivery::deliver(const std::vector<Datagram>& datagrams) {
    std::unique_lock lock(mutex_);
    queue_ = datagrams;
    const int delivered = passes_ + 1;
    wake();
    changed_.wait(lock, [&] { return passes_ >= delivered; });
    // The count rises inside a pass, before that pass has returned. If passes_ was 4, reaching 5
    // means the datagrams were handed over, and reaching 6 means the pass that did so is over.
    wake();
    changed_.wait(lock, [&] { return passes_ >= delivered + 1; });
}

void PacketThreadDelivery::wake() const {
    const char byte = 1;
    if (::write(fds_[1], &byte, 1) != 1) {
        throw std::runtime_error("PacketThreadDelivery: pipe full");
    }
}

void PacketThreadDelivery::pass(FakeTransport& transport) {
    char bytes[16];
    while (::read(fds_[0], bytes, sizeof(bytes)) > 0) {
    }
    std::vector<Datagram> datagrams;
    {
        std::lock_guard lock(mutex_);
        datagrams.swap(queue_);
    }
    for (const auto& [source, datagram] : datagrams) {
        transport.deliver(source, datagram);
    }
    std::lock_guard lock(mutex_);
    ++passes_;
    changed_.notify_all();
}

}  // namespace QD::Testkit
