# libFuzzer targets for the parsers of outside input. They are built only in a clang build with
# TINDREL_FUZZ=ON, where they are the only tests defined; each runs as a test (label fuzz) over a
# fixed number of generated inputs with a fixed seed, so a run is repeatable.
option(TINDREL_FUZZ "Build only the libFuzzer targets (needs clang)" OFF)
set(QD_FUZZ_RUNS 30000 CACHE STRING "Inputs each fuzz target tries in a test run")

if(TINDREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TINDREL_FUZZ needs clang (libFuzzer)")
  endif()
  # Coverage feedback for everything the targets reach.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# qd_add_fuzz(<name> MAX_LEN <bytes> SOURCES <files...> LIBS <libs...>)
function(qd_add_fuzz name)
  cmake_parse_arguments(F "" "MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT TINDREL_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_test(NAME ${name}
    COMMAND ${name} -runs=${QD_FUZZ_RUNS} -max_len=${F_MAX_LEN} -seed=1 -print_final_stats=1)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${QD_TEST_TIMEOUT})
  set_property(GLOBAL APPEND PROPERTY QD_TEST_TARGETS ${name})
endfunction()
