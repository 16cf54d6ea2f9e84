#include "tindrel/identity/proxyconnect.h"

#include <stdexcept>

#include <fmt/format.h>

#include "qd/httprequest.h"
#include "qd/textutils.h"

namespace QD {

std::string ProxyConnect::request(std::string_view target, const std::optional<std::string>& user,
                                  const std::optional<std::string>& password) {
    HTTPRequest head("CONNECT", std::string(target), "1.1");
    head.headers_.emplace("Proxy-Connection", "Keep-Alive");
    if (user && password) {
        head.headers_.emplace("Proxy-Authorization",
                              "Basic " + base64Encode(fmt::format("{}:{}", *user, *password)));
    }
    return head.toString();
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
