// Text forms of addresses and ids, as they arrive in orchestrator messages and settings: whatever
// parses must print back to text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "qd/ipv6address.h"
#include "qd/ipv6prefix.h"
#include "qd/octetarray.h"

namespace {

template <typename T, typename Error>
void roundTrip(std::string_view text) {
    try {
        const T value(text);
        if (!(T(value.toString()) == value)) {
            std::abort();
        }
    } catch (const Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<QD::Protocol::NodeId, std::invalid_argument>(text);
    roundTrip<QD::IPv4Address, std::invalid_argument>(text);
    roundTrip<QD::MacAddress, std::invalid_argument>(text);
    roundTrip<QD::IPv6Address, std::runtime_error>(text);
    if (size > 0) {
        try {
            QD::IPv6Prefix prefix(QD::IPv6Address(text.substr(1)), data[0] % 129);
            (void)prefix.contains(QD::IPv6Address("fc00::1"));
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
