#pragma once

// A node whose orchestration client talks to the test instead of an orchestrator: frames that the
// client sends are kept as JSON, messages are handed to the client's real dispatch, the endpoint
// interface and the tunnel device record what they are given, and "open_url" goes to a recording
// control channel. Timers run on a loop over a fake clock.

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/faketransport.h"
#include "testkit/faketundevice.h"
#include "manualclock.h"
#include "testkit/fakeidentity.h"
#include "testkit/logcapture.h"
#include "testkit/recordingfrontend.h"
#include "testkit/testnode.h"
#include "tindrel/engine/node.h"
#include "tindrel/engine/orchestrationclient.h"

namespace QD::Testkit {

using json = nlohmann::json;

// Records every configuration call; refuses more than one endpoint as the tunnel endpoint
// interface does, and takes the subnet of a list with one entry.
class RecordingEndpoint : public EndpointInterface {
public:
    struct EndpointsCall {
        MappingMode mode;
        IPv4Prefix subnet;
        std::vector<EndpointConfiguration> endpoints;
        json settings;
    };
    struct DNSCall {
        IPv4Address server;
        std::vector<std::string> domains;
    };

    explicit RecordingEndpoint(Node& node) : EndpointInterface(node) {}

    IPv4Prefix subnet() const override { return subnet_; }
    void setEndpoints(MappingMode mode, IPv4Prefix subnet, const std::vector<EndpointConfiguration>& endpoints,
                      json settings) override {
        endpoint_calls.push_back({mode, subnet, endpoints, std::move(settings)});
        if (endpoints.size() > 1) {
            throw std::runtime_error("TAPEndpointInterface: Only one endpoint address is supported");
        }
        if (endpoints.size() == 1) {
            subnet_ = subnet;
        }
    }
    void setDNSSettings(IPv4Address server, std::vector<std::string> domains) override {
        dns_calls.push_back({server, std::move(domains)});
    }
    PacketBuffer allocateFrame(const IPv4Address&, std::size_t) const override {
        throw std::runtime_error("TunEndpointInterface: Invalid destination");
    }
    void sendFrame(IPv4Header&, PacketBuffer&&) const override {}

    std::vector<EndpointsCall> endpoint_calls;
    std::vector<DNSCall> dns_calls;
    IPv4Prefix subnet_;
};

// A tunnel device that records the proxy configurations it is given, and can refuse them.
class RecordingTun : public FakeTunDevice {
public:
    struct ProxyCall {
        std::string pac_url;
        std::vector<std::string> domains;
        std::vector<Proxy> proxies;
    };

    void setProxyDomains(std::string pacUrl, std::vector<std::string> domains, std::vector<Proxy> proxies) override {
        if (refuse_proxies) {
            throw std::runtime_error("proxy settings refused");
        }
        proxy_calls.push_back({std::move(pacUrl), std::move(domains), std::move(proxies)});
    }

    std::vector<ProxyCall> proxy_calls;
    bool refuse_proxies = false;
};

class OrchestrationHarness {
public:
    explicit OrchestrationHarness(Node::Role role = Node::Role::Client, bool frameWriter = true)
        : threads_(std::make_shared<IOThreadSet>(2, &loop)) {
        auto identity = std::make_unique<FakeIdentity>(nodeId(0x0a), testNetworkId(), 0);
        identity_ = identity.get();
        auto tun = std::make_unique<RecordingTun>();
        tun_ = tun.get();
        auto transport = std::make_unique<FakeTransport>();
        transport_ = transport.get();
        node_ = Node::create<RecordingEndpoint>(role, threads_, std::move(transport), std::move(tun),
                                                std::move(identity), loop);
        client().setFrontend(&frontend);
        if (frameWriter) {
            client().setFrameWriter([this](const std::string& text) {
                std::lock_guard lock(mutex_);
                frames_.push_back(json::parse(text));
                texts_.push_back(text);
            });
        }
    }
    ~OrchestrationHarness() { node_.reset(); }

    OrchestrationHarness(const OrchestrationHarness&) = delete;
    OrchestrationHarness& operator=(const OrchestrationHarness&) = delete;

    Node& node() { return *node_; }
    OrchestrationClient& client() { return node_->orchestrationClient(); }
    FakeIdentity& identity() { return *identity_; }
    RecordingTun& tun() { return *tun_; }
    FakeTransport& transport() { return *transport_; }
    RecordingEndpoint& endpoint() { return static_cast<RecordingEndpoint&>(*node_->endpointInterface()); }

    // Hands one text message to the client's dispatch.
    void deliverText(const std::string& text) {
        client().messageCallback(WebSocket::MessageType::Text, reinterpret_cast<const std::uint8_t*>(text.data()),
                                 text.size());
    }
    void deliver(const std::string& type, const json& data) {
        deliverText(json{{"type", type}, {"data", data}}.dump());
    }

    // The frames sent so far, removed.
    std::vector<json> takeFrames() {
        std::lock_guard lock(mutex_);
        texts_.clear();
        return std::exchange(frames_, {});
    }
    std::vector<std::string> takeTexts() {
        std::lock_guard lock(mutex_);
        frames_.clear();
        return std::exchange(texts_, {});
    }

    LogCapture log;
    QD::Test::ManualClock clock;
    EventLoop loop{clock};
    RecordingFrontend frontend;

private:
    std::shared_ptr<IOThreadSet> threads_;
    FakeIdentity* identity_ = nullptr;
    RecordingTun* tun_ = nullptr;
    FakeTransport* transport_ = nullptr;
    std::unique_ptr<Node> node_;
    std::mutex mutex_;
    std::vector<json> frames_;
    std::vector<std::string> texts_;
};

}  // namespace QD::Testkit
