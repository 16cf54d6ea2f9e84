# Test registration. Tests are GoogleTest binaries discovered at test time, labelled by kind:
# unit, net (loopback), netns (root: namespaces and TUN devices), app, e2e, fuzz. Tests that
# exercise shared state across threads also carry the label tsan and are built again under
# ThreadSanitizer.
include(CTest)
find_package(GTest REQUIRED)
include(GoogleTest)

set(QD_TEST_TIMEOUT 300 CACHE STRING "Seconds a single test may run")

# qd_add_test(<name> SOURCES <files...> LIBS <libs...> LABELS <labels...>)
function(qd_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TINDREL_TSAN_TESTS_ONLY AND NOT "tsan" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qd_testmain GTest::gtest GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${QD_TEST_TIMEOUT})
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
