/*
 * Decides whether IPv4 packets may pass, by remembering the connections that the policies
 * admitted. A packet finds or creates its table entry; under the entry's mutex it is counted,
 * judged again if the policies changed, and moves the TCP state and expiry on. Policies are
 * published as numbered snapshots, and an entry remembers the version that last admitted it. A
 * loop timer sweeps out expired entries part by part. Whoever retires an entry marks it removed
 * under its mutex before erasing it, so other threads holding it notice.
 */
#include "tindrel/engine/conntracker.h"

#include <array>
#include <limits>
#include <memory>
#include <utility>

#include "qd/ipv4prefix.h"
#include "tindrel/engine/tcpheader.h"

namespace QD {

namespace {

constexpr std::uint8_t kICMPDestinationUnreachable = 3;
constexpr std::uint8_t kSynAck = TCPHeader::kSYN | TCPHeader::kACK;
constexpr std::uint8_t kFinOrRst = TCPHeader::kFIN | TCPHeader::kRST;

// Whether `address` is in `set` of host offsets from `base`.
bool hostInSet(const BitVector& set, std::uint32_t base, const IPv4Address& address) noexcept {
    const std::uint32_t value = IPv4Prefix::toHostOrder(address);
    return value >= base && set.test(value - base);
}

std::int64_t timeoutSeconds(std::uint8_t protocol, std::uint32_t tcpState) noexcept {
    // The bound keeps the state a valid index into the table of TCP timeouts.
    if (protocol == ConnTuple::kTCP && tcpState <= ConnTracker::Closing) {
        return ConnTracker::ConnectionMeta::kTCPTimeouts[tcpState];
    }
    return ConnTracker::ConnectionMeta::kOtherTimeout;
}

}  // namespace

// A set that is not given matches everything, but destinations are always tested. `hostsOnly`
// leaves out protocol and port for packets where these are unknown.
bool ConnTracker::Policy::allowed(const ConnTuple& tuple, bool hostsOnly) const {
    if (!hostsOnly) {
        if (protocols && !protocols->test(tuple.protocol)) {
            return false;
        }
        if (ports && !ports->test(tuple.dstPort)) {
            return false;
        }
    }
    if (sources && !hostInSet(*sources, base, tuple.src)) {
        return false;
    }
    return hostInSet(destinations, base, tuple.dst);
}

ConnTracker::ConnTracker(EventLoop& loop)
    : loop_(loop),
      table_(kTableSize),
      grace_end_(std::numeric_limits<std::int64_t>::min()),
      log_callback_([](const ConnectionLogEntry&) {}) {
    extendGracePeriod(loop_.now() + kGracePeriod);
    sweep_timer_ = loop_.addTimer(kSweepIntervalMs, kSweepIntervalMs, [this] {
        connectionTimer();
        return true;
    });
}

ConnTracker::~ConnTracker() {
    // The sweep first: once the holder is gone no sweep runs or will run.
    sweep_timer_.reset();
}

// An empty callback is replaced by one that does nothing, so report() can call it unconditionally.
// The assignment takes no lock, so no packet or sweep may be reporting meanwhile.
void ConnTracker::setLogCallback(LogCallback callback) {
    if (callback) {
        log_callback_ = std::move(callback);
    } else {
        log_callback_ = [](const ConnectionLogEntry&) {};
    }
}

ConnTracker::Check ConnTracker::check(const PolicyConfig& config, const ConnTuple& tuple,
                                      bool hostsOnly) {
    if (config.version == 0) {
        return {NoPolicy, 0};
    }
    // The first policy that matches decides, so the order of policies determines whether a
    // connection is logged when several admit it.
    for (const Policy& policy : config.policies) {
        if (policy.allowed(tuple, hostsOnly)) {
            return {policy.log ? AllowedLogged : Allowed, config.version};
        }
    }
    return {Denied, 0};
}

// Two hosts may talk if a policy admits either direction. NoPolicy returns at once, as the reverse
// check could only repeat it.
ConnTracker::Verdict ConnTracker::checkHosts(const PolicyConfig& config, const IPv4Address& source,
                                             const IPv4Address& destination) {
    const ConnTuple forward{source, destination, 0, 0, 0, false};
    const Check there = check(config, forward, true);
    if (there.verdict != Denied) {
        return there.verdict;
    }
    return check(config, forward.reversed(), true).verdict;
}

ConnTracker::Verdict ConnTracker::isARPAllowed(const IPv4Address& a, const IPv4Address& b) const {
    return checkHosts(*policies_.get(), a, b);
}

std::uint64_t ConnTracker::isConnTupleAllowed(const ConnTuple& tuple, std::uint32_t version,
                                              bool hostsOnly) const {
    const PolicyConfig& config = *policies_.get();
    // Without policies nothing is allowed, whatever version the caller names.
    Check result{NoPolicy, 0};
    if (config.version != 0) {
        // A caller that names the current version was admitted under these same policies, so they
        // are not evaluated again.
        result = version == config.version ? Check{Allowed, config.version}
                                           : check(config, tuple, hostsOnly);
    }
    // The version fills the upper 32 bits and the verdict the lower; the caller can keep the
    // version and name it next time. Refusals carry version 0, which never matches a published
    // set.
    return std::uint64_t{result.version} << 32 | result.verdict;
}

// One pass finds or creates the entry, then works under its lock until the verdict. The loop
// repeats only when the entry turns out to have been retired between lookup and lock.
ConnTracker::Verdict ConnTracker::isForwardAllowed(const IPv4Header& header,
                                                   const PacketBuffer& packet) {
    // A fragment after the first carries no transport header of its own, so it is judged by its
    // hosts before anything behind the IPv4 header is read.
    if (header.fragmentOffset() != 0) {
        return isARPAllowed(header.source, header.destination);
    }
    // ICMP errors concern a connection of someone else's; they are judged by their hosts too.
    if (header.protocol == ConnTuple::kICMP &&
        packet.peek<std::array<std::uint8_t, 8>>()[0] == kICMPDestinationUnreachable) {
        return isARPAllowed(header.source, header.destination);
    }

    const ConnTuple tuple = ConnTuple::fromIPv4Header(header, packet);
    // The IPv4 header is no longer in the remaining bytes, so its size is added back for the
    // counters.
    const std::uint64_t bytes = packet.remaining() + IPv4Header::kSize;

    for (;;) {
        Table::EntryRef ref = table_.at(tuple);
        bool existed = true;
        Verdict verdict = Allowed;
        if (!ref) {
            const PolicyConfig& config = *policies_.get();
            if (config.version == 0) {
                return NoPolicy;
            }
            // A packet that cannot open a connection is taken for one that was open before the
            // node started, while the grace period lasts; the connection is then remembered in
            // the direction that a policy admits.
            ConnTuple key = tuple;
            // Stays Denied for a packet that opens nothing once the grace period is over, whatever
            // the policies say.
            Check admitted{Denied, 0};
            if (tuple.isNew) {
                admitted = check(config, tuple, false);
            } else if (inGracePeriod()) {
                admitted = check(config, tuple, false);
                // Comparisons with Allowed rely on the order of the verdicts: both admitting ones
                // must stay at or above it and the refusals below.
                if (admitted.verdict < Allowed) {
                    const ConnTuple reversed = tuple.reversed();
                    const Check reverse = check(config, reversed, false);
                    if (reverse.verdict >= Allowed) {
                        admitted = reverse;
                        key = reversed;
                    }
                }
            }
            if (admitted.verdict < Allowed) {
                return admitted.verdict;
            }
            // A connection picked up midway starts as Established, because its handshake has
            // already passed.
            const std::uint32_t state = tuple.isNew ? Opening : Established;
            const bool log = tuple.protocol == ConnTuple::kTCP && admitted.verdict == AllowedLogged;
            const EventLoop::TimePoint expiry =
                loop_.coarseNow() + std::chrono::seconds(timeoutSeconds(tuple.protocol, state));
            auto [inserted, fresh] = table_.try_emplace(key, expiry, admitted.version, state, log);
            if (!inserted) {
                return Denied;  // the table is full
            }
            ref = std::move(inserted);
            existed = !fresh;  // another thread may have remembered it meanwhile
            verdict = admitted.verdict;
        }

        ConnectionMeta& meta = *ref;
        std::unique_lock lock(meta.mutex);
        // Another thread retired the entry first. Erasing it here as well lets the next pass make
        // a fresh entry without waiting for that thread.
        if (meta.removed) {
            lock.unlock();
            table_.erase(ref);
            continue;
        }
        const ConnTuple& key = ref.key();

        // `received` counts the direction of the remembered key and `sent` the opposite one,
        // whichever side this packet came from.
        if (tuple.sameDirection(key)) {
            meta.received += bytes;
        } else {
            meta.sent += bytes;
        }

        // A fresh entry was judged moments ago. An older one passes without evaluation while the
        // version is unchanged; otherwise its key is judged, not this packet's tuple, so replies
        // follow the direction that was admitted.
        if (existed) {
            const PolicyConfig& config = *policies_.get();
            if (config.version == 0) {
                verdict = NoPolicy;
            } else if (config.version == meta.version) {
                verdict = Allowed;
            } else {
                const Check again = check(config, key, false);
                verdict = again.verdict;
                if (again.verdict >= Allowed) {
                    meta.version = again.version;
                }
            }
            if (verdict < Allowed) {
                // Set before the lock is released, so a thread waiting for this entry starts over
                // and the termination is reported once.
                meta.removed = true;
                if (meta.log) {
                    report(ConnectionLogEntry::TerminatedByPolicy, key, meta.received, meta.sent);
                }
                lock.unlock();
                table_.erase(ref);
                return verdict;
            }
        }

        const EventLoop::TimePoint now = loop_.coarseNow();
        if (tuple.protocol == ConnTuple::kTCP) {
            const std::uint8_t flags = packet.peek<TCPHeader>().flags;
            // Only a SYN-ACK from the side that did not open the connection establishes it; a
            // repeated one finds the state changed and is not logged again.
            if ((flags & kSynAck) == kSynAck && meta.tcpState == Opening &&
                tuple.oppositeDirection(key)) {
                meta.tcpState = Established;
                if (meta.log) {
                    report(ConnectionLogEntry::ConnectionEstablished, key, meta.received,
                           meta.sent);
                }
            } else if ((flags & kFinOrRst) != 0 && meta.tcpState != Closing) {
                // A FIN or RST before the handshake completed means refused, afterwards ended.
                // Later ones find Closing and report nothing.
                if (meta.log) {
                    report(meta.tcpState == Opening ? ConnectionLogEntry::ConnectionRefused
                                                    : ConnectionLogEntry::ConnectionEnded,
                           key, meta.received, meta.sent);
                }
                meta.tcpState = Closing;
            }
        }
        // Every admitted packet renews the expiry, with the timeout of the state it has just led
        // to.
        meta.expiry = now + std::chrono::seconds(timeoutSeconds(tuple.protocol, meta.tcpState));
        return verdict;
    }
}

// Entries are not visited here: the new version makes each one be judged again at its next packet.
void ConnTracker::setPolicies(std::vector<Policy> policies) {
    auto next = std::make_shared<PolicyConfig>();
    next->policies = std::move(policies);
    // A publication that another writer beat is numbered again on top of that one.
    policies_.update([&](const PolicyConfig& current) {
        // Version 0 means "no policies"; a wrapped counter skips it.
        next->version = current.version + 1 == 0 ? 1 : current.version + 1;
        return next;
    });
}

void ConnTracker::setGracePeriod(std::chrono::seconds duration) {
    extendGracePeriod(loop_.now() + duration);
}

void ConnTracker::extendGracePeriod(EventLoop::TimePoint end) noexcept {
    const std::int64_t wanted =
        std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
    std::int64_t current = grace_end_.load(std::memory_order_relaxed);
    // The end only moves forward, so a shorter period never cuts a longer one. A failed exchange
    // reloads `current`, and the loop stops if another thread has already stored a later end.
    while (current < wanted &&
           !grace_end_.compare_exchange_weak(current, wanted, std::memory_order_relaxed)) {
    }
}

bool ConnTracker::inGracePeriod() const noexcept {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(loop_.coarseNow().time_since_epoch())
            .count();
    return now < grace_end_.load(std::memory_order_relaxed);
}

// Each tick visits one of kSweepParts parts, so an expired entry can remain for a full round. A
// packet arriving in that time still uses it and renews its expiry.
void ConnTracker::connectionTimer() {
    const EventLoop::TimePoint now = loop_.now();
    table_.forEachInPart(sweep_position_, kSweepParts, [&](const Table::EntryRef& ref) {
        ConnectionMeta& meta = *ref;
        {
            std::lock_guard lock(meta.mutex);
            if (!meta.removed) {
                if (meta.expiry > now) {
                    // Leaves only this entry's visit; the sweep goes on with the next.
                    return;
                }
                meta.removed = true;
                // Only a logged TCP connection still waiting for its handshake is reported; other
                // entries expire silently.
                if (ref.key().protocol == ConnTuple::kTCP && meta.log && meta.tcpState == Opening) {
                    report(ConnectionLogEntry::ConnectionTimedOut, ref.key(), 0, 0);
                }
            }
        }
        // Reached with the entry's lock released, also for entries that another thread had already
        // marked.
        table_.erase(ref);
    });
    sweep_position_ = (sweep_position_ + 1) % kSweepParts;
}

std::uint32_t ConnTracker::policyVersion() const { return policies_.get()->version; }

// Copies the entry under its lock, so the fields belong together. The key returned is the
// remembered direction, which can be the reverse of `tuple`; a retired entry counts as absent.
std::optional<ConnTracker::ConnectionState> ConnTracker::connection(const ConnTuple& tuple) const {
    const Table::EntryRef ref = table_.at(tuple);
    if (!ref) {
        return std::nullopt;
    }
    ConnectionMeta& meta = *ref;
    std::lock_guard lock(meta.mutex);
    if (meta.removed) {
        return std::nullopt;
    }
    return ConnectionState{ref.key(), meta.expiry,   meta.version, meta.tcpState,
                           meta.log,  meta.received, meta.sent};
}

// Runs with the entry's mutex held by the caller, so the callback must not ask connection() about
// the same connection, and a slow callback holds up that connection's packets.
void ConnTracker::report(std::uint32_t event, const ConnTuple& key, std::uint64_t received,
                         std::uint64_t sent) const {
    log_callback_(ConnectionLogEntry{event, key, received, sent, std::chrono::system_clock::now()});
}

}  // namespace QD
