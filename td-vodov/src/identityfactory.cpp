#include "tindrel/identityfactory.h"

#include "tindrel/fidoidentity.h"
#include "tindrel/appidentity.h"
#include "tindrel/ssoidentity.h"

namespace QD {

std::unique_ptr<Identity> createIdentity(std::string_view method) {
    // One line per identity that this build has, for example:
    //   if (method == "app") return std::make_unique<AppIdentity>();
    //   if (method == "sso") return std::make_unique<SSOIdentity>();
    // A method without a line is refused like an unknown one.
    if (method == "fido") {
        return std::make_unique<FIDOIdentity>();
    //   if (method == "fido") return std::make_unique<FIDOIdentity>();
    // A method without a line is refused like an unknown one.
    if (method == "app") {
        return std::make_unique<AppIdentity>();
    }
    if (method == "sso") {
        return std::make_unique<SSOIdentity>();
    }
    return nullptr;
}

}  // namespace QD
