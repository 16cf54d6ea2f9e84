// Messages that the tunnel's kernel control socket delivers, as the tunnel device reads them: a
// 4-byte framing word, then the packet, in reads of up to the device's buffer size. The input is
// a run of messages, each a 16-bit big-endian length and its bytes (cut at the input's end).
// Every packet handed on begins with its version's nibble and holds what the read returned,
// less the framing word.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "manualclock.h"
#include "platform/kernelcontrol.h"
#include "qd/eventloop.h"
#include "qd/log.h"
#include "qd/socket.h"
#include "tindrel/engine/iothreadset.h"
#include "tindrel/engine/mactundevice.h"

namespace {

using QD::Platform::KernelControl;

struct Setup {
    Setup() {
        QD::Log::log_threshold.store(QD::Log::Critical);
        auto pair = QD::Socket::socketPair(SOCK_SEQPACKET);
        device = std::move(pair.first);
        kernel = std::move(pair.second);
        KernelControl::registerSocket(device.fd(), KernelControl::kTunnelControlName,
                                      KernelControl::Framing::AddressFamily);
        // The packet threads are never started: the reads happen here, one message at a time.
        tun = std::make_unique<QD::MacTunDevice>(threads, nullptr);
        tun->ipv4_handler_ = [this](QD::PacketBuffer&& packet) { check(packet, 4); };
        tun->ipv6_handler_ = [this](QD::PacketBuffer&& packet) { check(packet, 6); };
    }

    void check(const QD::PacketBuffer& packet, unsigned version) {
        if (packet.remaining() != expected || packet.remaining() == 0 ||
            (packet.data()[packet.position()] >> 4) != version) {
            __builtin_trap();
        }
        ++handed;
    }

    QD::Test::ManualClock clock;
    QD::EventLoop loop{clock};
    std::shared_ptr<QD::IOThreadSet> threads = std::make_shared<QD::IOThreadSet>(1, &loop);
    QD::Socket device;
    QD::Socket kernel;
    std::unique_ptr<QD::MacTunDevice> tun;
    std::size_t expected = 0;
    std::size_t handed = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    std::size_t at = 0;
    while (at + 2 <= size) {
        std::size_t length = static_cast<std::size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        if (length > size - at) {
            length = size - at;
        }
        const std::vector<std::uint8_t> message(data + at, data + at + length);
        at += length;
        if (::send(setup.kernel.fd(), message.data(), message.size(), MSG_DONTWAIT) < 0) {
            continue;
        }
        // What a read of the device's buffer size returns, less the framing word.
        const std::size_t read = message.size() < QD::MacTunDevice::kMaxReadSize ? message.size()
                                                                                  : QD::MacTunDevice::kMaxReadSize;
        setup.expected = read < 4 ? 0 : read - 4;
        const std::size_t before = setup.handed;
        setup.tun->recv();
        // A packet of version 4 or 6 is handed on, anything else is not.
        const unsigned version = setup.expected == 0 ? 0 : message[4] >> 4;
        if ((setup.handed != before) != (version == 4 || version == 6)) {
            __builtin_trap();
        }
    }
    return 0;
}
