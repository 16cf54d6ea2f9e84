# The update-signing key survives a re-configuration: the whole PEM text of the key file reaches
# the app's generated header at the first configuration and again when CMake runs once more on the
# same build folder. A file that holds no PEM public key, and the old multi-line setting, stop the
# configuration with a message.
#
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DC_COMPILER=... -DCXX_COMPILER=...
#       [-DLWIP_DIR=...] [-DDEPS_CACHE=...] -P updatekey_configure_test.cmake
foreach(required SOURCE_DIR WORK_DIR GENERATOR C_COMPILER CXX_COMPILER)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(build "${WORK_DIR}/build")
set(key "${WORK_DIR}/update-key.pem")
set(header "${build}/app/generated/appconfig.h")

# A fresh key, made now: no test key is kept in the tree.
execute_process(COMMAND openssl genpkey -algorithm ED25519 -out "${WORK_DIR}/private.pem"
  RESULT_VARIABLE result ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "openssl genpkey failed: ${output}")
endif()
execute_process(COMMAND openssl pkey -in "${WORK_DIR}/private.pem" -pubout -out "${key}"
  RESULT_VARIABLE result ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "openssl pkey failed: ${output}")
endif()
file(READ "${key}" expected)
string(FIND "${expected}" "\n" first_line_end)
string(LENGTH "${expected}" expected_length)
if(first_line_end LESS 0 OR first_line_end EQUAL expected_length)
  message(FATAL_ERROR "the test key has a single line")
endif()

set(common -G "${GENERATOR}" -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
if(DEFINED LWIP_DIR AND NOT LWIP_DIR STREQUAL "")
  list(APPEND common -DTINDREL_LWIP_DIR=${LWIP_DIR})
endif()
if(DEFINED DEPS_CACHE AND NOT DEPS_CACHE STREQUAL "")
  list(APPEND common -DTINDREL_DEPS_CACHE=${DEPS_CACHE})
endif()

# The key text between the raw-string delimiters of the generated header.
function(expect_key when)
  file(READ "${header}" text)
  set(open "R\"tdkey(")
  string(FIND "${text}" "${open}" begin)
  string(FIND "${text}" ")tdkey\"" end)
  if(begin LESS 0 OR end LESS begin)
    message(FATAL_ERROR "${when}: no key literal in ${header}")
  endif()
  string(LENGTH "${open}" open_length)
  math(EXPR begin "${begin} + ${open_length}")
  math(EXPR length "${end} - ${begin}")
  string(SUBSTRING "${text}" ${begin} ${length} found)
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "${when}: the header holds\n${found}\ninstead of\n${expected}")
  endif()
endfunction()

function(configure expect_success)
  execute_process(COMMAND "${CMAKE_COMMAND}" ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expect_success AND NOT result EQUAL 0)
    message(FATAL_ERROR "configuration failed:\n${output}")
  endif()
  if(NOT expect_success AND result EQUAL 0)
    message(FATAL_ERROR "configuration succeeded with ${ARGN}")
  endif()
  # CMake wraps its messages: one space for each run of white space.
  string(REGEX REPLACE "[ \t\r\n]+" " " output "${output}")
  set(output "${output}" PARENT_SCOPE)
endfunction()

configure(TRUE -S "${SOURCE_DIR}" -B "${build}" ${common} -DTINDREL_UPDATE_PUBLIC_KEY_FILE=${key})
expect_key("first configuration")
# Again on the same folder, without naming the key: the cache holds its path.
configure(TRUE "${build}")
expect_key("re-configuration")

file(WRITE "${WORK_DIR}/not-a-key.pem" "-----BEGIN PUBLIC KEY-----\n)tdkey\";\n-----END PUBLIC KEY-----\n")
configure(FALSE "${build}" -DTINDREL_UPDATE_PUBLIC_KEY_FILE=${WORK_DIR}/not-a-key.pem)
if(NOT output MATCHES "holds no PEM public key")
  message(FATAL_ERROR "no message for a file without a key:\n${output}")
endif()
configure(FALSE "${build}" -DTINDREL_UPDATE_PUBLIC_KEY_FILE=${key} "-DTINDREL_UPDATE_PUBLIC_KEY=${expected}")
if(NOT output MATCHES "TINDREL_UPDATE_PUBLIC_KEY is no longer read")
  message(FATAL_ERROR "no message for the old setting:\n${output}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "The update key survives re-configuration")
