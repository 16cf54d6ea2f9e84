#pragma once

#include <cstddef>

#include <fido.h>

namespace QD {

// Where security keys are found and how one is opened. The program uses libfido2's own discovery
// and its USB HID transport; tests put an authenticator of their own behind libfido2's I/O hooks.
class FIDODeviceSource {
public:
    FIDODeviceSource() = default;
    FIDODeviceSource(const FIDODeviceSource&) = delete;
    FIDODeviceSource& operator=(const FIDODeviceSource&) = delete;
    virtual ~FIDODeviceSource() = default;

    // Fills up to `capacity` entries of `list` and sets `found` to the number filled; returns the
    // libfido2 result.
    virtual int manifest(fido_dev_info_t* list, std::size_t capacity, std::size_t* found);

    // Opens `device` on the key at `path`, the path of an entry that `manifest` filled; returns the
    // libfido2 result.
    virtual int open(fido_dev_t* device, const char* path);

    // The keys attached to this machine, through libfido2.
    static FIDODeviceSource& system();
};

}  // namespace QD
