#include "tindrel/identity/identityfactory.h"

#include "tindrel/identity/appidentity.h"
#include "tindrel/identity/fidoidentity.h"
#include "tindrel/identity/ssoidentity.h"

namespace QD {

std::unique_ptr<Identity> createIdentity(std::string_view method) {
    // A method without a line is refused like an unknown one.
    if (method == "fido") {
        return std::make_unique<FIDOIdentity>();
    }
    if (method == "app") {
        return std::make_unique<AppIdentity>();
    }
    if (method == "sso") {
        return std::make_unique<SSOIdentity>();
    }
    return nullptr;
}

}  // namespace QD
