/*
 * Finds a repeated counter by trial: file() tries the sessions on each datagram in the order they
 * were added, and stores type and payload under the first that opens it, keyed by session index
 * and counter.
 */
#include "sealledger.h"

#include <exception>

namespace QD::Testkit {

std::size_t SealLedger::addSession(const WireNode& session) {
    sessions_.push_back(session);
    return sessions_.size() - 1;
}

void SealLedger::file(const Bytes& datagram) {
    if (WireNode::header(datagram).word.get() < Protocol::kFirstCounter) {
        return;
    }
    for (std::size_t s = 0; s < sessions_.size(); ++s) {
        WireNode::Opened frame;
        try {
            frame = sessions_[s].open(datagram);
        } catch (const std::exception&) {
            continue;
        }
        Bytes plain{static_cast<std::uint8_t>(frame.type)};
        plain.insert(plain.end(), frame.payload.begin(), frame.payload.end());
        ++frames_[s];
        // try_emplace keeps the first frame, so sending an identical frame again is accepted,
        // while a different plaintext under the same session and counter is reported.
        const auto [at, inserted] = sealed_.try_emplace({s, frame.counter}, plain);
        if (!inserted && at->second != plain) {
            reuses.push_back("session " + std::to_string(s) + ", counter " + std::to_string(frame.counter));
        }
        // The inner datagram follows the node id in the payload; a payload no longer than the id
        // carries none.
        if (frame.type == Protocol::MsgType::RelayTo && frame.payload.size() > sizeof(Protocol::NodeId)) {
            file(Bytes(frame.payload.begin() + sizeof(Protocol::NodeId), frame.payload.end()));
        }
        return;
    }
    ++unopened;
}

void SealLedger::file(const std::vector<FakeTransport::Datagram>& datagrams) {
    for (const auto& datagram : datagrams) {
        file(datagram.bytes);
    }
}

std::size_t SealLedger::framesOf(std::size_t session) const {
    const auto found = frames_.find(session);
    return found == frames_.end() ? 0 : found->second;
}

}  // namespace QD::Testkit
