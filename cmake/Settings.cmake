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

# The overlay's own DNS domain: the search domain of the overlay when the orchestrator's endpoint
# configuration names none.
set(TINDREL_INTERNAL_DNS_DOMAIN "tindrel.internal" CACHE STRING "Built-in DNS domain of the overlay")

set(TINDREL_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/include)
configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.h.in
               ${TINDREL_GENERATED_INCLUDE_DIR}/qd/settings.h @ONLY)
