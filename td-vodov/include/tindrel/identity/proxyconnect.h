#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "qd/httpresponse.h"
#include "qd/secretallocator.h"

namespace QD {

// The client's side of an HTTP proxy's CONNECT method: the request head that asks the proxy for a
// tunnel, and the reading of the proxy's reply head from the bytes that come back.
class ProxyConnect {
public:
    // A reply head (its empty line included) longer than this is refused.
    static constexpr std::size_t kMaxReplyHeadSize = 16384;

    // "CONNECT <target> HTTP/1.1" with the header "Proxy-Connection: Keep-Alive" and, only when
    // both a user name and a password are given, "Proxy-Authorization: Basic " and the base64 form
    // of "<user>:<password>". No Host header, no body. Throws std::invalid_argument when the
    // target holds a line break. The text is overwritten when it goes.
    static SecretString request(std::string_view target, std::optional<std::string_view> user,
                               std::optional<std::string_view> password);

    // Takes the next bytes of the reply. Returns the parsed head once its empty line has arrived
    // (what follows it is dropped), nothing while it is incomplete. Throws std::runtime_error for
    // a head that cannot be parsed ("Invalid start line", "Invalid HTTP version", ...) or that
    // grows past kMaxReplyHeadSize ("Proxy reply head too long").
    std::optional<HTTPResponse> receive(const void* data, std::size_t length);

private:
    std::string buffer_;
};

}  // namespace QD
