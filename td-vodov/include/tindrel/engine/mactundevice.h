#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dictionary.h"
#include "platform/dynamicstore.h"
#include "platform/readring.h"
#include "platform/runloop.h"
#include "platform/tunnelprovider.h"
#include "platform/tunnelsettings.h"
#include "qd/loglimiter.h"
#include "tindrel/engine/bufferpool.h"
#include "tindrel/engine/cfreference.h"
#include "tindrel/engine/tcpcoalescer.h"
#include "tindrel/engine/udpcoalescer.h"
#include "tindrel/engine/tundevice.h"

namespace QD {

class IOThreadSet;

// The tunnel device of a packet-tunnel provider. Packets flow through the provider's tunnel
// descriptor, which the device finds among the process's descriptors; all configuration goes
// through one settings object that is applied to the provider again after every change. While
// proxy domains are configured it also overrides the system-wide proxy settings with the same
// automatic configuration, keeps the override in force against outside changes with a watch
// thread, and restores the settings from before when the domains are withdrawn or the device goes.
class MacTunDevice : public TunDevice {
public:
    static constexpr unsigned kMtu = 1280;
    static constexpr unsigned kTunnelOverheadBytes = 32;
    static constexpr std::size_t kMaxReadSize = 2048;  // with the 4-byte framing word
    static constexpr int kReadsPerReadiness = 16;
    // With offloads: the largest read (framing word, virtio-net header and a 64 KiB super-packet).
    static constexpr std::size_t kMaxOffloadReadSize = 4 + 64 + 65535;
    static constexpr std::size_t kMaxVirtioHeaderSize = 64;
    // Packets to the system: on a descriptor with offloads, consecutive in-order TCP segments of one
    // flow that a packet thread writes are joined into one super-packet per write, and so are
    // consecutive UDP datagrams of one flow where the kernel takes UDP segmentation; a run is sent
    // when the thread is about to poll again or when a packet does not continue it.
    // Pooled buffers for packets to the system: packets are written as soon as they are built, so
    // a few per thread are enough.
    static constexpr std::size_t kSendBuffers = 32;
    // Where the system reads ahead of the device (a ring of buffers the kernel reads packets into
    // while the packet thread works): the buffers of the ring, plain or with offloads.
    static constexpr std::uint32_t kRingBuffers = 64;
    static constexpr std::uint32_t kRingBuffersWithOffloads = 32;

    // `provider` points at the provider's `Platform::TunnelProvider`; it outlives the device and
    // may be null (nothing is applied then). Finds and registers the tunnel descriptor and applies
    // the settings. Without a tunnel descriptor logs Critical "Failed to determine TUN file
    // descriptor", which throws Log::CriticalError.
    MacTunDevice(std::shared_ptr<IOThreadSet> ioThreads, void* provider);
    ~MacTunDevice() override;

    MacTunDevice(const MacTunDevice&) = delete;
    MacTunDevice& operator=(const MacTunDevice&) = delete;

    void addIPv4Address(const IPv4Address& address, unsigned prefixLength) override;
    void addIPv6Address(const IPv6Address& address) override;
    void setDNSServer(const IPv4Address& server, std::vector<std::string> domains) override;
    void setProxyDomains(std::string pacUrl, std::vector<std::string> domains,
                         std::vector<Proxy> proxies) override;
    // From the device's pool of reused buffers (a new one when the pool has none or the size is
    // larger than a read).
    PacketBuffer allocateSendBuffer(std::size_t size) override;
    void send(PacketBuffer&& packet) override;

    // Reads up to 16 pending packets of the first queue (up to a ring's worth where the system
    // reads ahead) and hands each to the handler of its IP version; the descriptor's readable
    // handler (the ring's, where the system reads ahead). On a descriptor with offloads (a virtio-net header behind the
    // framing word) a read may carry a TCP super-packet: its segments are handed on one by one,
    // each as the system would have sent it without the offload.
    void recv();
    // Writes the override into the store unless it is in place there; what another party had
    // written there becomes the setting to restore. The write is made only over the value it was
    // made from, so a write by another party in between is never lost: it is answered when its
    // notification comes.
    void updateSystemProxySettings();
    // Restores the saved system proxy settings and ends the override; nothing when none is active.
    void deactivateProxySettings();

    int fd() const noexcept { return tun_fd_; }
    // Whether the descriptor carries the virtio-net header (offloads on).
    bool offloads() const noexcept { return virtio_size_ != 0; }
    // Whether the system reads packets ahead of the device into a ring of buffers.
    bool readsAhead() const noexcept { return queues_.front()->ring != nullptr; }
    // The tunnel's queues, each read by a packet thread of its own turn.
    std::size_t queueCount() const noexcept { return queues_.size(); }
    // Whether runs of UDP datagrams are written joined: with offloads where the kernel took UDP
    // segmentation offload (kernels before it refuse, and each datagram goes alone).
    bool udpOffload() const noexcept { return udp_offload_; }

private:
    // Writes one IPv4 or IPv6 packet under its framing word; with offloads behind `header`, or a
    // header of zeros when it is null.
    void write(const VirtioNetHeader* header, const std::uint8_t* bytes, std::size_t length);
    // Writes the calling packet thread's held run of TCP segments, if any.
    void flushCoalesced();
    struct Coalescers;
    void flushCoalescer(Coalescers& coalescers);
    // One queue of the tunnel and its reader, served by one packet thread.
    struct Queue {
        int fd = -1;
        // Where the system reads ahead: the ring, polled in the descriptor's place.
        std::unique_ptr<Platform::ReadRing> ring;
        std::size_t buffer_size = 0;
        std::uint32_t thread = 0;
        bool armed = false;  // the serving thread's
        // With offloads, reading itself: the read buffer; with offloads: the buffer that segments
        // are built in.
        std::unique_ptr<std::uint8_t[]> read_buffer;
        std::unique_ptr<std::uint8_t[]> segment;
    };
    void recv(Queue& queue);
    void recvFromRing(Queue& queue);
    // On the thread that serves the queue's ring, before its first poll: starts the kernel reading.
    void armRing(Queue& queue);
    // One read of `n` bytes (or a short one) in `buffer` of `size` bytes: its packets to the
    // handlers, a malformed one logged.
    void handleRead(Queue& queue, std::uint8_t* buffer, std::size_t size, ssize_t n);
    // Hands one packet to the handler of its IP version; drops other versions silently.
    void dispatch(PacketBuffer&& packet);
    static void dispatchSegment(void* self, std::uint8_t* bytes, std::size_t length);
    static void proxiesChanged(Platform::DynamicStore* store, const std::vector<std::string>& keys, void* info);
    void watchProxies();
    void applySettings();
    // Whether `value` is an override that this device wrote (or a republication of it).
    bool isOwnOverride(const Platform::Dictionary* value) const;

    std::shared_ptr<IOThreadSet> io_threads_;
    Platform::TunnelProvider* provider_;
    Platform::TunnelNetworkSettings settings_;
    int tun_fd_ = -1;
    // The words written before IPv4 and IPv6 packets, as the descriptor wants them.
    std::uint32_t ipv4_word_ = 0;
    std::uint32_t ipv6_word_ = 0;
    BufferPool send_pool_{kMaxReadSize, kSendBuffers};
    std::size_t virtio_size_ = 0;
    std::vector<std::unique_ptr<Queue>> queues_;
    // With offloads only: one per packet thread, which joins the TCP segments (or the UDP
    // datagrams) that the thread writes in one pass of its poll loop; one run is held at a time.
    struct Coalescers {
        TCPCoalescer tcp;
        UDPCoalescer udp;
    };
    std::vector<std::unique_ptr<Coalescers>> coalescers_;
    bool udp_offload_ = false;
    // Any program on the system can send packets into the tunnel, as many as it likes.
    LogLimiter packet_errors_{"MacTunDevice"};

    std::mutex mutex_;
    CFReference<Platform::DynamicStore*> store_;
    CFReference<Platform::DynamicStore::Key*> proxies_key_;
    CFReference<const Platform::Dictionary*> saved_proxies_;
    std::string pac_url_;
    // Every URL written while the current override is active.
    std::vector<std::string> written_urls_;
    std::thread proxy_thread_;
    Platform::RunLoop* run_loop_ = nullptr;
    std::condition_variable proxy_thread_ready_;
    bool proxy_thread_started_ = false;
};

}  // namespace QD
