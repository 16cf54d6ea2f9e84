#pragma once

#include <memory>
#include <string_view>

#include "tindrel/identity/identity.h"

namespace QD {

// The identity for an authentication method named by the app ("app", "fido" or "sso"); empty
// for a method that this build cannot serve.
std::unique_ptr<Identity> createIdentity(std::string_view method);

}  // namespace QD
