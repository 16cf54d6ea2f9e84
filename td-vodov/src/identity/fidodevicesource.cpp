/*
 * Forwards key discovery and opening to libfido2, handing its status codes back unchanged, through
 * one shared object built on first use.
 */
#include "tindrel/identity/fidodevicesource.h"

namespace QD {

int FIDODeviceSource::manifest(fido_dev_info_t* list, std::size_t capacity, std::size_t* found) {
    return fido_dev_info_manifest(list, capacity, found);
}

int FIDODeviceSource::open(fido_dev_t* device, const char* path) {
    return fido_dev_open(device, path);
}

FIDODeviceSource& FIDODeviceSource::system() {
    static FIDODeviceSource source;
    return source;
}

}  // namespace QD
