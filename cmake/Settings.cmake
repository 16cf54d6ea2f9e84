# Built-in values of the program. Each is a cache variable compiled into a generated header;
# classes take them as constructor arguments so that tests can pass their own.
set(TINDREL_LOG_DIRECTORY "/var/log/tindrel" CACHE STRING "Directory of the node's log file")
# The system trust store that the default TLS context loads. Either may be missing; what exists is
# loaded, and the built-in roots are added in any case.
set(TINDREL_TLS_CA_FILE "/etc/ssl/cert.pem" CACHE STRING "File of trusted TLS root certificates")
set(TINDREL_TLS_CA_DIRECTORY "/etc/ssl/certs" CACHE STRING "Directory of trusted TLS root certificates")
# The resolver configuration that the DNS resolver reads before every lookup; empty means the
# resolver library's own default (the system's configuration).
set(TINDREL_RESOLV_CONF "" CACHE STRING "Resolver configuration file of the DNS resolver")

# Orchestrator discovery. The defaults are placeholders under the reserved top-level domain
# ".invalid", which never resolves, and an all-zero lighthouse key, which is no point of the curve
# and so verifies nothing: a build for a real network sets all four. The key is the P-256 public key
# that signs orchestrator records, X then Y, as 128 hexadecimal digits.
set(TINDREL_ORCHESTRATOR_DOMAIN "discovery.tindrel.invalid" CACHE STRING
  "DNS domain under which the network's orchestrators are published")
set(TINDREL_LIGHTHOUSE_HOST "lighthouse.tindrel.invalid" CACHE STRING
  "Host name of the lighthouse server, the last resort of orchestrator discovery")
set(TINDREL_LIGHTHOUSE_PORT 443 CACHE STRING "TLS port of the lighthouse server")
string(REPEAT "0" 128 TINDREL_PLACEHOLDER_LIGHTHOUSE_KEY)
set(TINDREL_LIGHTHOUSE_KEY "${TINDREL_PLACEHOLDER_LIGHTHOUSE_KEY}" CACHE STRING
  "P-256 public key that signs orchestrator records (X then Y, 128 hexadecimal digits)")
if(NOT TINDREL_LIGHTHOUSE_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "TINDREL_LIGHTHOUSE_KEY must be 128 hexadecimal digits")
endif()
string(LENGTH "${TINDREL_LIGHTHOUSE_KEY}" lighthouse_key_length)
if(NOT lighthouse_key_length EQUAL 128)
  message(FATAL_ERROR "TINDREL_LIGHTHOUSE_KEY must be 128 hexadecimal digits")
endif()
if(NOT TINDREL_LIGHTHOUSE_PORT MATCHES "^[0-9]+$" OR TINDREL_LIGHTHOUSE_PORT LESS 1
   OR TINDREL_LIGHTHOUSE_PORT GREATER 65535)
  message(FATAL_ERROR "TINDREL_LIGHTHOUSE_PORT must be a port number from 1 to 65535")
endif()
if(TINDREL_ORCHESTRATOR_DOMAIN STREQUAL "" OR TINDREL_LIGHTHOUSE_HOST STREQUAL "")
  message(FATAL_ERROR "TINDREL_ORCHESTRATOR_DOMAIN and TINDREL_LIGHTHOUSE_HOST must not be empty")
endif()
# The authentication server through which the mobile-app sign-on reaches the authenticator app
# (WebSocket over TLS on port 443), and the domain under which single-sign-on tenants have their
# sign-in pages ("https://<tenant>.<domain>/..."). The built-in values are placeholders.
set(TINDREL_AUTH_SERVER_HOST "auth.example.net" CACHE STRING "Host name of the authentication server")
set(TINDREL_SSO_SIGNIN_DOMAIN "signin.tindrel.example" CACHE STRING "Domain of the single-sign-on sign-in pages")
# The overlay's own DNS domain: the search domain of the overlay when the orchestrator's endpoint
# configuration names none.
set(TINDREL_INTERNAL_DNS_DOMAIN "tindrel.internal" CACHE STRING "Built-in DNS domain of the overlay")

set(TINDREL_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/include)
configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.h.in
               ${TINDREL_GENERATED_INCLUDE_DIR}/qd/settings.h @ONLY)

# Built-in values of the desktop app, compiled into its own generated header (app/appconfig.h).
set(TINDREL_APP_ID "example.quendal.tindrel" CACHE STRING
  "Reverse-domain identifier of the app: its launch agent's label")
# The app's QML module; the QML files import it by this name, so it is not a setting.
set(TINDREL_QML_URI "example.quendal.tindrel")
set(TINDREL_ORGANIZATION_DOMAIN "quendal.example" CACHE STRING "Internet domain of the maker")
set(TINDREL_EXTENSION_ID "example.quendal.tindrel.td-vodov" CACHE STRING
  "Bundle identifier of the extension that the app activates and starts")
set(TINDREL_NODE_PROGRAM "/usr/local/bin/td-vodov" CACHE STRING
  "Program that the app runs as its extension when it starts the VPN configuration")
set(TINDREL_UPDATE_SERVER "https://updates.tindrel.example" CACHE STRING
  "Base URL of the update server")
# The public key (P-256 or Ed25519) whose signature an update package must carry, as the path of
# its PEM file; the file is read at every configuration, so the cache holds only its one-line
# path. Empty: no downloaded package is ever opened.
set(TINDREL_UPDATE_PUBLIC_KEY_FILE "" CACHE FILEPATH "PEM file of the public key that signs update packages")
if(DEFINED TINDREL_UPDATE_PUBLIC_KEY AND NOT TINDREL_UPDATE_PUBLIC_KEY STREQUAL "")
  # A multi-line value does not survive the cache: only its first line would be kept.
  message(FATAL_ERROR "TINDREL_UPDATE_PUBLIC_KEY is no longer read: put the PEM key in a file, pass "
    "its path as TINDREL_UPDATE_PUBLIC_KEY_FILE and drop the old value (-UTINDREL_UPDATE_PUBLIC_KEY)")
endif()
set(TINDREL_UPDATE_PUBLIC_KEY_PEM "")
if(NOT TINDREL_UPDATE_PUBLIC_KEY_FILE STREQUAL "")
  if(NOT EXISTS "${TINDREL_UPDATE_PUBLIC_KEY_FILE}" OR IS_DIRECTORY "${TINDREL_UPDATE_PUBLIC_KEY_FILE}")
    message(FATAL_ERROR "TINDREL_UPDATE_PUBLIC_KEY_FILE: no file ${TINDREL_UPDATE_PUBLIC_KEY_FILE}")
  endif()
  file(READ "${TINDREL_UPDATE_PUBLIC_KEY_FILE}" TINDREL_UPDATE_PUBLIC_KEY_PEM)
  if(NOT TINDREL_UPDATE_PUBLIC_KEY_PEM MATCHES
     "^-----BEGIN PUBLIC KEY-----\r?\n[A-Za-z0-9+/=\r\n]+-----END PUBLIC KEY-----[\r\n]*$")
    message(FATAL_ERROR "TINDREL_UPDATE_PUBLIC_KEY_FILE: ${TINDREL_UPDATE_PUBLIC_KEY_FILE} holds no "
      "PEM public key (-----BEGIN PUBLIC KEY----- ... -----END PUBLIC KEY-----)")
  endif()
  # A new key in the same file takes effect at the next build.
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${TINDREL_UPDATE_PUBLIC_KEY_FILE}")
endif()
set(TINDREL_PROXY_QUERY_URL "https://www.tindrel.example/" CACHE STRING
  "Web address for which the app asks the system which proxies to use")
set(TINDREL_APP_STORE_URL "https://apps.example/tindrel-authenticator/ios" CACHE STRING
  "Store page of the authenticator app for iOS")
set(TINDREL_PLAY_STORE_URL "https://apps.example/tindrel-authenticator/android" CACHE STRING
  "Store page of the authenticator app for Android")
# The tenant screen shows TINDREL_SSO_SIGNIN_DOMAIN (above) after the tenant name.
