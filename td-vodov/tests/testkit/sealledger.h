#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "faketransport.h"
#include "wirenode.h"

namespace QD::Testkit {

// Every frame a node sent, filed under the session that opens it and its counter, to check that
// no key and counter ever seal two different frames. Sessions are the remote side's copies, one
// per pair of ephemeral keys that may have derived; a frame that reopens an earlier pair's key
// opens under that pair's session.
class SealLedger {
public:
    std::size_t addSession(const WireNode& session);

    // Files a datagram of the node; handshake messages are skipped, and the inner datagram of a
    // RelayTo is filed as well.
    void file(const Bytes& datagram);
    void file(const std::vector<FakeTransport::Datagram>& datagrams);
    std::size_t framesOf(std::size_t session) const;

    std::vector<std::string> reuses;  // key and counter of each second, different frame
    std::size_t unopened = 0;         // frames that open under none of the sessions

private:
    std::vector<WireNode> sessions_;
    std::map<std::pair<std::size_t, std::uint64_t>, Bytes> sealed_;
    std::map<std::size_t, std::size_t> frames_;
};

}  // namespace QD::Testkit
