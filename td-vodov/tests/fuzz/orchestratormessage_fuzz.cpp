// Text messages from the orchestrator, through the orchestration client's dispatch into every
// handler of a client node: the directory, endpoint, DNS and proxy settings, version, token,
// session and policies. The first byte either picks a message type whose "data" is the rest of
// the input, or lets the whole input stand as the message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "testkit/orchestrationharness.h"

namespace {

constexpr std::array<const char*, 11> kTypes = {
    "peers",   "endpoint_config", "dns_config",         "global_endpoints",     "policies", "node_certificate",
    "version", "proxy_domains",   "orchestrator_token", "orchestrator_session", "unknown",
};

QD::Testkit::OrchestrationHarness& harness() {
    static auto* h = new QD::Testkit::OrchestrationHarness(QD::Node::Role::Client, /*frameWriter=*/false);
    return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    QD::Testkit::OrchestrationHarness& h = harness();
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string text;
    if (data[0] < kTypes.size()) {
        text = std::string(R"({"type":")") + kTypes[data[0]] + R"(","data":)" + std::string(rest) + "}";
    } else {
        text = std::string(reinterpret_cast<const char*>(data), size);
    }
    h.deliverText(text);
    h.client().startOrchestratorSession();
    // Lookups on what the handlers published.
    (void)h.client().endpointToNodeId(QD::IPv4Address("172.16.0.5"));
    (void)h.client().nodeMeta(QD::Testkit::nodeId(1));
    (void)h.node().connTracker().isConnTupleAllowed(QD::ConnTuple{}, 0, false);
    h.frontend.clear();
    h.endpoint().endpoint_calls.clear();
    h.endpoint().dns_calls.clear();
    h.tun().proxy_calls.clear();
    h.log.clear();
    return 0;
}
