#pragma once

#include <cstddef>
#include <vector>

#include "testkit/fakeauthenticator.h"
#include "tindrel/identity/fidodevicesource.h"

namespace QD::Testkit {

// The security keys "plugged in" for a test: stand-in authenticators, listed in the order they were
// attached and opened through libfido2's I/O hooks.
class FakeFIDODevices : public FIDODeviceSource {
public:
    void attach(FakeAuthenticator& key) { keys_.push_back(&key); }
    void detachAll() { keys_.clear(); }

    int manifest(fido_dev_info_t* list, std::size_t capacity, std::size_t* found) override;
    int open(fido_dev_t* device, const char* path) override;

    int manifestCalls() const { return manifest_calls_; }

private:
    std::vector<FakeAuthenticator*> keys_;
    int manifest_calls_ = 0;
};

}  // namespace QD::Testkit
