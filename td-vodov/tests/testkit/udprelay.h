#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "qd/socket.h"
#include "qd/wakeupfd.h"
#include "tindrel/engine/transportaddress.h"
#include "wirenode.h"

namespace QD::Testkit {

// A relay between nodes on loopback that plays the network, under a test's control. Each node
// gets a public address of its own (127.0.N.1 for node N - 1, an ephemeral port): the other
// nodes send to it there, and the relay passes the datagram on to the node's real port from the
// sender's public address, so that every node sees every other one at that one address, as
// behind a NAT. A rule decides what becomes of each datagram: dropped, passed on, duplicated,
// corrupted, held back or replayed later.
class UDPRelay {
public:
    struct Datagram {
        std::size_t from;
        std::size_t to;
        Bytes bytes;
    };
    // The datagrams to pass on, from `from` to `to`, in place of the one given; empty drops it.
    using Rule = std::function<std::vector<Bytes>(const Datagram&)>;

    // Relays between nodes listening on 127.0.0.1 at `ports`.
    explicit UDPRelay(std::vector<std::uint16_t> ports);
    ~UDPRelay();

    UDPRelay(const UDPRelay&) = delete;
    UDPRelay& operator=(const UDPRelay&) = delete;

    TransportAddress publicAddress(std::size_t node) const;
    // Replaces the rule (the default passes everything on unchanged). Runs on the relay's thread.
    void setRule(Rule rule);
    // Passes a datagram on from `from` to `to` now, outside the rule.
    void inject(std::size_t from, std::size_t to, const Bytes& bytes);
    // Datagrams passed on from `from` to `to` so far.
    std::size_t passed(std::size_t from, std::size_t to) const;

private:
    void run();
    void forward(std::size_t from, std::size_t to, const Bytes& bytes);

    std::vector<std::uint16_t> ports_;
    std::vector<Socket> sockets_;
    std::vector<TransportAddress> public_;
    WakeupFD wakeup_;
    mutable std::mutex mutex_;
    Rule rule_;
    std::vector<std::vector<std::size_t>> passed_;
    std::thread thread_;
};

}  // namespace QD::Testkit
