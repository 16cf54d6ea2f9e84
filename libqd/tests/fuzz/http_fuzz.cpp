// HTTP heads from the network: a reply from a proxy, the lighthouse or a WebSocket server.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "qd/httprequest.h"
#include "qd/httpresponse.h"

namespace {

template <typename Message>
void parse(std::string_view text) {
    try {
        Message message(text);
        (void)message.header("Content-Length");
        (void)message.startLine();
        try {
            (void)message.toString();
        } catch (const std::invalid_argument&) {
            // A parsed field may hold a bare CR or LF, which a head we write never may.
        }
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    parse<QD::HTTPResponse>(text);
    parse<QD::HTTPRequest>(text);
    return 0;
}
