#include "tindrel/identity/proxyconnect.h"

#include <stdexcept>

#include "qd/textutils.h"

namespace QD {

SecretString ProxyConnect::request(std::string_view target, std::optional<std::string_view> user,
                                   std::optional<std::string_view> password) {
    if (target.find_first_of("\r\n") != std::string_view::npos) {
        throw std::invalid_argument("HTTP start line holds a line break");
    }
    static constexpr std::string_view kStart = "CONNECT ";
    static constexpr std::string_view kVersion = " HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\n";
    static constexpr std::string_view kAuthorization = "Proxy-Authorization: Basic ";
    // The credentials and their base64 form are a password as good as the password itself: they
    // are only ever held in memory that is overwritten when it goes.
    SecretString credentials;
    // Short credentials stay inside the string object itself, which the allocator never sees.
    const struct WipeCredentials {
        SecretString& text;
        ~WipeCredentials() { detail::secureZero(text.data(), text.capacity()); }
    } wipeCredentials{credentials};
    if (user && password) {
        credentials.reserve(user->size() + 1 + password->size());
        credentials.append(*user).append(1, ':').append(*password);
    }
    const std::size_t encoded = credentials.empty() ? 0 : base64Size(credentials.size());
    SecretString head;
    head.reserve(kStart.size() + target.size() + kVersion.size() + kAuthorization.size() + encoded + 4);
    head.append(kStart).append(target).append(kVersion);
    if (!credentials.empty()) {
        head.append(kAuthorization);
        const std::size_t at = head.size();
        head.resize(at + encoded);
        base64Encode(reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size(), head.data() + at);
        head.append("\r\n");
    }
    head.append("\r\n");
    return head;
}

std::optional<HTTPResponse> ProxyConnect::receive(const void* data, std::size_t length) {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    // The end marker may straddle the previous chunk and this one.
    const std::size_t from = buffer_.size() >= kEnd.size() - 1 ? buffer_.size() - (kEnd.size() - 1) : 0;
    buffer_.append(static_cast<const char*>(data), length);
    const std::size_t end = buffer_.find(kEnd, from);
    if (end == std::string::npos) {
        if (buffer_.size() > kMaxReplyHeadSize) {
            throw std::runtime_error("Proxy reply head too long");
        }
        return std::nullopt;
    }
    if (end + kEnd.size() > kMaxReplyHeadSize) {
        throw std::runtime_error("Proxy reply head too long");
    }
    HTTPResponse reply(std::string_view(buffer_).substr(0, end + kEnd.size()));
    buffer_.clear();
    return reply;
}

}  // namespace QD
