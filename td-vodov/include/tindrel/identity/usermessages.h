#pragma once

#include <string_view>

// Texts of the identities that reach the app and that the app recognises: they say what went
// wrong, and the app shows its own sentence for each, one that also says what to do, in the
// user's language. The node's log keeps these texts as they are. The app reads this header alone
// (as it reads the command names), so it holds nothing else.
namespace QD::UserMessages {

// "critical", then the node ends: no security key is plugged in, or the one listed could not be
// opened.
inline constexpr std::string_view kNoSecurityKey = "No authentication keys found";

// "auth_error" (not recoverable): the single sign-on tenant is not a host name.
inline constexpr std::string_view kInvalidTenant = "Invalid single sign-on tenant";

}  // namespace QD::UserMessages
