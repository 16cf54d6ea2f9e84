# Built-in values of the program. Each is a cache variable compiled into a generated header;
# classes take them as constructor arguments so that tests can pass their own.
set(TINDREL_LOG_DIRECTORY "/var/log/tindrel" CACHE STRING "Directory of the node's log file")

set(TINDREL_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/include)
configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.h.in
               ${TINDREL_GENERATED_INCLUDE_DIR}/qd/settings.h @ONLY)
