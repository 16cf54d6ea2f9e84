#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "qd/eventloop.h"
#include "qd/moveonlyfunction.h"
#include "qd/octetarray.h"
#include "qd/packetbuffer.h"
#include "qd/raiiholder.h"
#include "qd/sharedconcurrentmap.h"
#include "qd/threadlocalcopy.h"
#include "tindrel/engine/bitvector.h"
#include "tindrel/engine/connectionlogentry.h"
#include "tindrel/engine/conntuple.h"
#include "tindrel/engine/ipv4header.h"

namespace QD {

// The node's traffic filter. Every tunnelled IPv4 packet is judged twice, on the sending node's
// way out and on the receiving node's way in. The first packet of a connection passes only when
// one of the orchestrator's policies allows it; the connection is then remembered in a table of
// fixed size that both directions find, and its later packets pass on a version comparison
// alone until the policies change. TCP connections are followed through opening, established
// and closing; idle connections age out; bytes are counted both ways, and connections admitted
// by a logging policy report their events to the owner's callback.
//
// Threads: isForwardAllowed runs on both packet threads at once; setPolicies, the sweep and the
// destructor run on the event-loop thread; the policy checks run on any thread. Each remembered
// connection has its own mutex. The event callback runs on the thread that causes the event with
// that connection's mutex held, and must not call the tracker.
class ConnTracker {
public:
    enum Verdict : std::uint32_t {
        NoPolicy = 0,  // no policy set has arrived yet
        Denied = 1,    // no policy allows the packet, or the table is full
        Allowed = 2,
        AllowedLogged = 3,  // allowed by a policy that logs
    };

    // One policy: a connection is allowed when its protocol, destination port, source and
    // destination are all in the policy's sets. A set that is absent allows anything; the
    // destination set is always present. Host sets hold addresses as offsets from `base` (host
    // order), and an address below `base` is in no set.
    struct Policy {
        std::uint32_t base = 0;
        bool log = false;
        std::optional<BitVector> protocols;
        std::optional<BitVector> ports;
        std::optional<BitVector> sources;
        BitVector destinations;

        // `hostsOnly` leaves protocols and ports out.
        bool allowed(const ConnTuple& tuple, bool hostsOnly) const;
    };

    // A published set of policies; never changed after publication. Version 0 means that no
    // policies have arrived.
    struct PolicyConfig {
        std::uint32_t version = 0;
        std::vector<Policy> policies;
    };

    enum TCPState : std::uint32_t { Opening = 0, Established = 1, Closing = 2 };

    // One remembered connection. The mutex guards every other field.
    struct ConnectionMeta {
        // Idle timeouts in seconds by TCP state, and for every other protocol.
        static constexpr std::int64_t kTCPTimeouts[3] = {60, 7200, 10};
        static constexpr std::int64_t kOtherTimeout = 60;

        ConnectionMeta(EventLoop::TimePoint expiry, std::uint32_t version, std::uint32_t tcpState,
                       bool log) noexcept
            : expiry(expiry), version(version), tcpState(tcpState), log(log) {}

        std::mutex mutex;
        // The entry may be removed once the steady clock has passed this.
        EventLoop::TimePoint expiry;
        // The policy version that admitted the connection last.
        std::uint32_t version;
        std::uint32_t tcpState;
        // Events are reported for this connection.
        bool log;
        // Bytes from the connection's initiator (the stored key's direction), and towards it.
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
        // The connection has ended and its entry is on its way out of the table: whoever finds
        // this set erases the entry and treats the connection as unknown.
        bool removed = false;
    };

    // Tuples are equal when they name the same ends in either direction; isNew is not compared.
    struct BidirectionalTupleCompare {
        bool operator()(const ConnTuple& a, const ConnTuple& b) const noexcept {
            return a.sameDirection(b) || a.oppositeDirection(b);
        }
    };

    // A copy of one remembered connection.
    struct ConnectionState {
        ConnTuple key;
        EventLoop::TimePoint expiry;
        std::uint32_t version = 0;
        std::uint32_t tcpState = 0;
        bool log = false;
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
    };

    using LogCallback = MoveOnlyFunction<void(const ConnectionLogEntry&)>;
    using Table = SharedConcurrentMap<ConnTuple, ConnectionMeta, std::hash<ConnTuple>,
                                      BidirectionalTupleCompare>;

    static constexpr std::size_t kTableSize = 65536;
    // The sweep visits one of kSweepParts parts of the table every kSweepIntervalMs.
    static constexpr std::uint32_t kSweepParts = 10;
    static constexpr std::int64_t kSweepIntervalMs = 100;
    // How long after the start connections that were open before it are taken back.
    static constexpr std::chrono::seconds kGracePeriod{3600};

    // Times come from `loop`: its coarse clock for expiries and the grace period, its clock for
    // the sweep, which runs as a timer of the loop.
    explicit ConnTracker(EventLoop& loop = EventLoop::instance());
    ~ConnTracker();

    ConnTracker(const ConnTracker&) = delete;
    ConnTracker& operator=(const ConnTracker&) = delete;

    // Replaces the event callback (the default does nothing). Called before packets flow.
    void setLogCallback(LogCallback callback);

    // The verdict for one packet, remembering or updating its connection. `packet` is positioned
    // at the transport header and ends with the IPv4 packet; it is read, not moved. Throws
    // std::out_of_range "Not enough space in PacketBuffer" for a transport header too short for
    // its protocol; the table is then unchanged.
    Verdict isForwardAllowed(const IPv4Header& header, const PacketBuffer& packet);

    // A policy check of one tuple that leaves the table alone: the verdict in the low 32 bits and
    // the admitting policy version in the high 32 bits (0 with NoPolicy and Denied). A `version`
    // equal to the current one is Allowed at once.
    std::uint64_t isConnTupleAllowed(const ConnTuple& tuple, std::uint32_t version,
                                     bool hostsOnly) const;

    // The check of a host pair without ports: a policy admits a -> b, or else one admits b -> a;
    // protocols and ports are left out.
    Verdict isARPAllowed(const IPv4Address& a, const IPv4Address& b) const;

    // Publishes `policies` as the next version. Remembered connections are checked again against
    // them at their next packet. Event-loop thread.
    void setPolicies(std::vector<Policy> policies);

    // Extends the grace period to `duration` from now; never shortens it.
    void setGracePeriod(std::chrono::seconds duration);

    // One step of the sweep: removes the expired connections of the next tenth of the table.
    // Event-loop thread; the loop's timer calls it every 100 ms.
    void connectionTimer();

    // The current policy version.
    std::uint32_t policyVersion() const;
    // A copy of the connection that `tuple` belongs to (either direction), if it is remembered.
    std::optional<ConnectionState> connection(const ConnTuple& tuple) const;

private:
    struct Check {
        Verdict verdict;
        std::uint32_t version;
    };

    static Check check(const PolicyConfig& config, const ConnTuple& tuple, bool hostsOnly);
    static Verdict checkHosts(const PolicyConfig& config, const IPv4Address& source,
                              const IPv4Address& destination);
    bool inGracePeriod() const noexcept;
    void extendGracePeriod(EventLoop::TimePoint end) noexcept;
    void report(std::uint32_t event, const ConnTuple& key, std::uint64_t received,
                std::uint64_t sent) const;

    EventLoop& loop_;
    Table table_;
    // Steady-clock nanoseconds.
    std::atomic<std::int64_t> grace_end_;
    ThreadLocalCopy<PolicyConfig> policies_;
    LogCallback log_callback_;
    RAIIHolder<std::uint64_t> sweep_timer_;
    std::uint32_t sweep_position_ = 0;
};

}  // namespace QD
