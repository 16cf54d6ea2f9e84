#include "tindrel/identityfactory.h"

#include "tindrel/appidentity.h"
#include "tindrel/fidoidentity.h"
#include "tindrel/ssoidentity.h"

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
