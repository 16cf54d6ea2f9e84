/*
 * Passes frames between the node and its tunnel device, handing out a device buffer only when the
 * destination is among the addresses added earlier.
 */
#include "testendpointinterface.h"

#include <algorithm>
#include <stdexcept>

#include "tindrel/engine/node.h"

namespace QD::Testkit {

TestEndpointInterface::TestEndpointInterface(Node& node) : EndpointInterface(node) {}

TestEndpointInterface::~TestEndpointInterface() {
    // The callback is optional, and calling an empty std::function would throw out of the
    // destructor and end the program.
    if (on_destroy_) {
        on_destroy_();
    }
}

void TestEndpointInterface::addOwnAddress(const IPv4Address& address) { own_.push_back(address); }

PacketBuffer TestEndpointInterface::allocateFrame(const IPv4Address& destination, std::size_t size) const {
    if (std::find(own_.begin(), own_.end(), destination) == own_.end()) {
        throw std::runtime_error("TunEndpointInterface: Invalid destination");
    }
    return node_.tunDevice().allocateSendBuffer(size);
}

void TestEndpointInterface::sendFrame(IPv4Header& /*header*/, PacketBuffer&& frame) const {
    node_.tunDevice().send(std::move(frame));
}

}  // namespace QD::Testkit
