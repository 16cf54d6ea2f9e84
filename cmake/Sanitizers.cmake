# TINDREL_SANITIZE: a comma-separated list handed to -fsanitize (for example "address,undefined" or
# "thread"). Every sanitizer report is fatal so that a test run fails on it.
set(TINDREL_SANITIZE "" CACHE STRING "Sanitizers to build with")
# Only the concurrency tests are defined in a ThreadSanitizer build.
option(TINDREL_TSAN_TESTS_ONLY "Define only the tests labelled tsan" OFF)

if(TINDREL_SANITIZE)
  set(_qd_san_flags -fsanitize=${TINDREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_qd_san_flags})
  add_link_options(${_qd_san_flags})
endif()
