#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tindrel/engine/endpointinterface.h"

namespace QD::Testkit {

// An endpoint interface over the node's tunnel device with a fixed list of own addresses: frames
// for those addresses come from the device and go back to it. Own addresses are set before
// packets flow.
class TestEndpointInterface : public EndpointInterface {
public:
    explicit TestEndpointInterface(Node& node);
    ~TestEndpointInterface() override;

    void addOwnAddress(const IPv4Address& address);

    IPv4Prefix subnet() const override { return IPv4Prefix(); }
    void setEndpoints(MappingMode, IPv4Prefix, const std::vector<EndpointConfiguration>&,
                      nlohmann::json) override {}
    void setDNSSettings(IPv4Address, std::vector<std::string>) override {}
    // Throws std::runtime_error "TunEndpointInterface: Invalid destination" for a foreign address.
    PacketBuffer allocateFrame(const IPv4Address& destination, std::size_t size) const override;
    void sendFrame(IPv4Header& header, PacketBuffer&& frame) const override;

    // Called by the destructor, for tests of the order in which an owner tears things down.
    std::function<void()> on_destroy_;

private:
    std::vector<IPv4Address> own_;
};

}  // namespace QD::Testkit
