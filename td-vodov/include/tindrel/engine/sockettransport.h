#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "qd/socket.h"
#include "tindrel/engine/bufferpool.h"
#include "tindrel/engine/iothreadset.h"
#include "tindrel/engine/transport.h"

namespace QD {

// One non-blocking IPv4 UDP socket on all local addresses, read by one packet thread of the I/O
// thread set and written from any thread.
//
// Datagrams are read in batches with one recvmmsg into buffers that the transport keeps; where the
// kernel offers receive offload, one message may carry a run of a sender's datagrams of equal size
// (the last one possibly shorter), which are handed on one by one as if read singly. Datagrams
// to send are built in pooled buffers (createSendBuffer) and go through one queue: on a packet
// thread of the set they wait there until the thread is about to poll again (or the queue is
// full) and then leave together with sendmmsg, runs of equal-sized datagrams to one destination
// as one UDP GSO message where the kernel offers segmentation; on any other thread the queue is
// sent at once. Queueing and sending keep the order of the send calls, so frames that a peer sends
// in counter order leave in counter order, whichever threads send them.
class SocketTransport : public Transport {
public:
    static constexpr int kReceiveBatch = 48;               // datagrams per readiness
    static constexpr std::size_t kReceiveBufferSize = 2048;  // longer datagrams are truncated
    // A message's buffer with receive offload: the largest run the kernel joins into one.
    static constexpr std::size_t kReceiveOffloadBufferSize = 65536;
    static constexpr int kSocketBufferSize = 2 * 1024 * 1024;
    // Datagrams held for one sendmmsg.
    static constexpr std::size_t kSendBatch = 64;
    // Pooled send buffers: the queue, and the buffers being filled meanwhile.
    static constexpr std::size_t kSendBuffers = 2 * kSendBatch;
    // The most datagrams in one segmentation message, and its largest payload.
    static constexpr std::size_t kMaxSegments = 64;
    static constexpr std::size_t kMaxSegmentedBytes = 65507;

    // Binds `port` (0: an ephemeral port) and registers the socket with `ioThreads`. Throws
    // std::runtime_error "Failed to create socket" when there is no socket; a failed bind or port
    // query is logged at Error and leaves port() at 0.
    SocketTransport(std::shared_ptr<IOThreadSet> ioThreads, std::uint16_t port);
    // Sends what is queued and closes the socket. The owner stops the I/O threads first; the
    // registration is then removed.
    ~SocketTransport() override;

    std::uint16_t port() const override { return port_; }
    // A buffer of exactly `size` bytes from the transport's pool (a new one when the pool has
    // none or the size is larger than a datagram); the destination is not used.
    PacketBuffer createSendBuffer(const TransportAddress& destination, std::size_t size) override;
    // Queues the datagram (see the class); failures lose it silently. Throws std::runtime_error
    // "Unsupported destination address" for the null address.
    void send(const TransportAddress& destination, PacketBuffer buffer) override;
    // Through a temporary UDP socket connected to the destination (nothing is sent); 0.0.0.0 on any
    // failure.
    IPv4Address localIPv4Address(const IPv4Address& destination) const override;

    // Sends every queued datagram now.
    void flush();
    // Run by every packet thread of the set before it polls: a thread that has queued datagrams
    // since it last did this sends the queue unless another thread holds it (that thread sends it,
    // or is queueing and sends it at the end of its own pass), so that packet threads do not wait
    // on each other and a thread that sends nothing never sends for the others.
    void flushIfIdle();

    // Whether runs of datagrams leave as segmentation messages; off when the kernel lacks it or
    // refused it. Turning it on where the kernel lacks it leaves it off.
    bool segmentationOffload() const;
    void setSegmentationOffload(bool enable);
    // Whether the kernel may join a sender's datagrams into one message for this socket; chosen
    // at construction, on where the kernel offers it.
    bool receiveOffload() const noexcept { return gro_; }

    int fd() const noexcept { return socket_.fd(); }

private:
    struct Pending {
        PacketBuffer buffer;
        sockaddr_in6 address{};  // large enough for either family
        socklen_t address_length = 0;
    };

    void receive();
    // With send_mutex_ held.
    void flushLocked();
    // Messages for pending_[from..]: runs of datagrams become one message each when `segment`.
    std::size_t buildMessages(std::size_t from, bool segment);

    std::shared_ptr<IOThreadSet> io_threads_;
    std::uint16_t port_;
    Socket socket_;
    bool ipv4_mapped_ = false;  // the socket is IPv4 only

    BufferPool send_pool_{kReceiveBufferSize, kSendBuffers};
    mutable std::mutex send_mutex_;
    bool gso_supported_ = false;
    bool gro_ = false;
    bool gso_ = false;                            // send_mutex_
    std::array<Pending, kSendBatch> pending_;    // send_mutex_
    std::size_t pending_count_ = 0;              // send_mutex_
    std::atomic<bool> has_pending_{false};       // written under send_mutex_
    // Per packet thread of the set: it has queued datagrams since its last flushIfIdle. Each
    // entry is read and written by its own thread only.
    std::unique_ptr<bool[]> queued_by_thread_;
    // The messages of one sendmmsg, built from the queue; send_mutex_.
    struct Outgoing;
    std::unique_ptr<Outgoing> outgoing_;

    // The receiving thread's buffers.
    struct Incoming;
    std::unique_ptr<Incoming> incoming_;
};

}  // namespace QD
