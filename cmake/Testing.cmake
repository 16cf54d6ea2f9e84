# Test registration. Tests are GoogleTest binaries discovered at test time, labelled by kind:
# unit, net (loopback), netns (root: namespaces and TUN devices), app, e2e, fuzz. Binaries whose
# tests exercise shared state across threads are marked TSAN and are built again under
# ThreadSanitizer, where they are the only tests defined.
include(CTest)
find_package(GTest REQUIRED)
include(GoogleTest)

set(QD_TEST_TIMEOUT 300 CACHE STRING "Seconds a single test may run")

# A sanitizer build compiles the code of the tests and benchmarks (each tests/ folder adds these
# options to its targets, as does bench/) with less optimisation than the code under test, which
# keeps the level it ships with: that code takes much less time to build, and the sanitizers check
# it all the same.
set(QD_TEST_CODE_OPTIONS)
if(TINDREL_SANITIZE)
  set(QD_TEST_CODE_OPTIONS -O1)
endif()

# clang compiles GoogleTest's and GoogleMock's headers once, as a precompiled header of qd_testmain
# that every GoogleTest binary reuses. Not gcc: gcc 12 reports false overflows in the standard
# library's string code of test programs built on such a header.
set(QD_TEST_PCH OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(QD_TEST_PCH ON)
endif()

# A test's own sources are never fuzzed: with the fuzz targets in the build they go without the
# coverage instrumentation that the code under test gets, which only costs build and run time.
function(qd_test_sources_uncovered target)
  if(TINDREL_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# qd_add_test(<name> LABEL <kind> [TSAN] SOURCES <files...> LIBS <libs...>)
function(qd_add_test name)
  cmake_parse_arguments(T "TSAN" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "qd_add_test(${name}) needs a LABEL")
  endif()
  if(TINDREL_TSAN_TESTS_ONLY AND NOT T_TSAN)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  qd_test_sources_uncovered(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qd_testmain GTest::gtest GTest::gmock)
  if(QD_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM qd_testmain)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${QD_TEST_TIMEOUT})
  set_property(GLOBAL APPEND PROPERTY QD_TEST_TARGETS ${name})
endfunction()

# A target that builds every test binary defined in this configuration.
function(qd_finish_tests)
  get_property(targets GLOBAL PROPERTY QD_TEST_TARGETS)
  add_custom_target(all-tests)
  if(targets)
    add_dependencies(all-tests ${targets})
  endif()
endfunction()

# Qt tests of the desktop app: Qt Test or Qt Quick Test binaries, one CTest test each, run
# headless (offscreen platform, software scene graph). Not built in the ThreadSanitizer
# configuration: Qt's own libraries are not instrumented.
# qd_add_qt_test(<name> LABEL <kind> SOURCES <files...> LIBS <libs...> [ENVIRONMENT <VAR=value...>])
function(qd_add_qt_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "qd_add_qt_test(${name}) needs a LABEL")
  endif()
  if(TINDREL_TSAN_TESTS_ONLY)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  qd_test_sources_uncovered(${name})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE ${T_LIBS} Qt6::Test)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${QD_TEST_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software;${T_ENVIRONMENT}")
  set_property(GLOBAL APPEND PROPERTY QD_TEST_TARGETS ${name})
endfunction()
