#include "tindrel/identityfactory.h"

namespace QD {

std::unique_ptr<Identity> createIdentity(std::string_view method) {
    // One line per identity that this build has, for example:
    //   if (method == "app") return std::make_unique<AppIdentity>();
    //   if (method == "fido") return std::make_unique<FIDOIdentity>();
    //   if (method == "sso") return std::make_unique<SSOIdentity>();
    // A method without a line is refused like an unknown one.
    (void)method;
    return nullptr;
}

}  // namespace QD
