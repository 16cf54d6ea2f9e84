#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qd/crypto.h"
#include "tindrel/engine/nodemeta.h"
#include "tindrel/engine/transportaddress.h"

namespace QD {

// The lighthouse server's reply to "GET /network/{id}": every byte that came until the server
// closed the connection. The head is what precedes the first empty line; only its status code is
// used. The body of a reply with status 200 is a JSON object whose member "orchestrators" is an
// array (or an object, whose member values count in the order of their names) of entries with the
// string members "destination", "node_id", "public_key" and "signature".
class LighthouseReply {
public:
    // The most that is kept of one reply; a larger one is dropped unread.
    static constexpr std::size_t kMaxSize = 1024 * 1024;

    // One entry of the answer: the orchestrator (id, key, transport address, the orchestrator flag,
    // no name) and the lighthouse's signature, which is not checked here.
    struct Entry {
        NodeMeta orchestrator;
        Crypto::Secp256R1::Signature signature{};
    };

    // Splits the reply at its first CR LF CR LF and parses the head. Empty when there is no empty
    // line, the head does not parse or its status code is not three digits.
    static std::optional<LighthouseReply> parse(std::string_view reply);

    std::uint32_t status() const noexcept { return status_; }
    std::string_view body() const noexcept { return body_; }

    // The entries of an answer, in order; none when "orchestrators" is null, [] or {}. Throws
    // (std::exception: the JSON library's errors, std::invalid_argument, std::runtime_error) when
    // the body is not strict JSON, a member is missing or of another type, or a value does not
    // parse: the answer is then to be dropped whole.
    static std::vector<Entry> orchestrators(std::string_view body);

    // "a.b.c.d:port" or "[IPv6 address]:port" with a decimal port from 1 to 65535, at an address
    // that can be reached (OrchestratorRecord::usableAddress). Throws std::invalid_argument
    // "Unable to parse address string" for anything else.
    static TransportAddress parseDestination(std::string_view text);

private:
    LighthouseReply(std::uint32_t status, std::string_view body) : status_(status), body_(body) {}

    std::uint32_t status_;
    std::string_view body_;
};

}  // namespace QD
