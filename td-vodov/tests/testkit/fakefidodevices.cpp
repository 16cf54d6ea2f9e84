#include "testkit/fakefidodevices.h"

namespace QD::Testkit {

int FakeFIDODevices::manifest(fido_dev_info_t* list, std::size_t capacity, std::size_t* found) {
    ++manifest_calls_;
    *found = 0;
    for (FakeAuthenticator* key : keys_) {
        if (*found == capacity) {
            break;
        }
        const int result = fido_dev_info_set(list, *found, key->path().c_str(), "Tindrel tests",
                                             "Stand-in key", &FakeAuthenticator::io(), nullptr);
        // An error ends the listing; found then counts the entries filled before it.
        if (result != FIDO_OK) {
            return result;
        }
        ++*found;
    }
    return FIDO_OK;
}

int FakeFIDODevices::open(fido_dev_t* device, const char* path) {
    // The I/O functions must be in place before fido_dev_open, which talks to the key through
    // them.
    const int result = fido_dev_set_io_functions(device, &FakeAuthenticator::io());
    if (result != FIDO_OK) {
        return result;
    }
    return fido_dev_open(device, path);
}

}  // namespace QD::Testkit
