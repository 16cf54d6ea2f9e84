#pragma once

#include <array>
#include <string_view>

namespace QD::Command {

// The commands of the control channel, by the direction in which they travel. Every command
// carries an object as "args" ({} when it has no arguments) except kAuthGetSSOTenant, which
// carries null. Ids travel as 16 lower-case hex digits, public keys as 128.
//
// The app takes its names from this header too (and only this one: it needs nothing else of the
// node), so a name is changed for both ends at once; its tests check that every command one end
// sends has a handler at the other.

// App to extension.
inline constexpr std::string_view kAuthMethod = "auth_method";                      // {"method"}
inline constexpr std::string_view kProxySettings = "proxy_settings";                // {"hostname", "port", ["user", "password"]}
inline constexpr std::string_view kStartOrchestratorSession = "start_orchestrator_session";  // {}
inline constexpr std::string_view kFidoPin = "fido_pin";                            // {"pin"}
inline constexpr std::string_view kSSOTenant = "sso_tenant";                        // {"tenant"}
inline constexpr std::string_view kSSOAuthorized = "sso_authorized";                // {"network_id", "node_id", "extension", ...}
inline constexpr std::string_view kAuthSignSession = "auth_sign_session";           // {"network_id", "node_id"}
inline constexpr std::string_view kAuthNewCredentials = "auth_new_credentials";     // {"network_name", "network_id", "node_id", "registration_token"}
inline constexpr std::string_view kAuthRenameCredentials = "auth_rename_credentials";  // {"network_id", "node_id", "name"}
inline constexpr std::string_view kAuthRemoveCredentials = "auth_remove_credentials";  // {"network_id", "node_id"}

// Extension to app.
inline constexpr std::string_view kLogFilename = "log_filename";                    // {"filename"}
inline constexpr std::string_view kSelectAuthMethod = "select_auth_method";         // {}
inline constexpr std::string_view kStatus = "status";                               // the node's status object
inline constexpr std::string_view kCritical = "critical";                           // {"message"}
inline constexpr std::string_view kFidoGetPin = "fido_get_pin";                     // {}
inline constexpr std::string_view kAuthGetSSOTenant = "auth_get_sso_tenant";        // null
inline constexpr std::string_view kAuthNetworkList = "auth_network_list";           // {"networks": [{"network_id", "node_id", "name"}]}
inline constexpr std::string_view kAuthError = "auth_error";                        // {"recoverable", "message"}
inline constexpr std::string_view kAuthDone = "auth_done";                          // {}
inline constexpr std::string_view kCredentialsRenamed = "credentials_renamed";      // {"network_id", "node_id", "name"}
inline constexpr std::string_view kCredentialsRemoved = "credentials_removed";      // {"network_id", "node_id"}
inline constexpr std::string_view kOpenURL = "open_url";                            // {"url"}
inline constexpr std::string_view kAppSession = "app_session";                      // {"session_id"}
inline constexpr std::string_view kAuthStatus = "auth_status";                      // {"message"}
inline constexpr std::string_view kAuthRegisteringCredentials = "auth_registering_credentials";  // {"network_id"}

inline constexpr std::array kFromApp = {
    kAuthMethod,     kProxySettings,      kStartOrchestratorSession, kFidoPin,
    kSSOTenant,      kSSOAuthorized,      kAuthSignSession,          kAuthNewCredentials,
    kAuthRenameCredentials, kAuthRemoveCredentials,
};

inline constexpr std::array kToApp = {
    kLogFilename,  kSelectAuthMethod, kStatus,         kCritical,
    kFidoGetPin,   kAuthGetSSOTenant, kAuthNetworkList, kAuthError,
    kAuthDone,     kCredentialsRenamed, kCredentialsRemoved, kOpenURL,
    kAppSession,   kAuthStatus,       kAuthRegisteringCredentials,
};

}  // namespace QD::Command
