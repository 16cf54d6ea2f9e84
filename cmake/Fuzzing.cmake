# libFuzzer targets for the parsers of outside input. They are built only in a clang build with
# TINDREL_FUZZ=ON, next to every other test of that build: all code is compiled with libFuzzer's
# coverage instrumentation, which the sanitizer runtimes accept in programs that are no fuzz
# target. Each target runs as a test (label fuzz) over a fixed number of generated inputs with a
# fixed seed, so a run is repeatable.
option(TINDREL_FUZZ "Build the libFuzzer targets as well (needs clang)" OFF)
set(QD_FUZZ_RUNS 30000 CACHE STRING "Inputs each fuzz target tries in a test run")

if(TINDREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TINDREL_FUZZ needs clang (libFuzzer)")
  endif()
  # Coverage feedback for everything the targets reach.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# qd_add_fuzz(<name> MAX_LEN <bytes> SOURCES <files...> LIBS <libs...> [RUNS <n>])
# Seeds and a dictionary are taken from beside the target's first source, named after it without
# "_fuzz": corpus/<stem>/ (every file a seed input, run before the generated ones) and
# dict/<stem>.dict (libFuzzer's dictionary format). Seeds are only read: new inputs are not kept.
# RUNS lowers the number of inputs for a target whose inputs are slow.
function(qd_add_fuzz name)
  cmake_parse_arguments(F "" "MAX_LEN;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT TINDREL_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)

  list(GET F_SOURCES 0 first)
  get_filename_component(stem ${first} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" stem ${stem})
  get_filename_component(dir ${first} DIRECTORY)
  if(NOT dir)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(extra)
  file(GLOB seeds CONFIGURE_DEPENDS ${dir}/corpus/${stem}/*)
  if(seeds)
    list(SORT seeds)
    list(JOIN seeds "," seedList)
    list(APPEND extra -seed_inputs=${seedList})
  endif()
  if(EXISTS ${dir}/dict/${stem}.dict)
    list(APPEND extra -dict=${dir}/dict/${stem}.dict)
  endif()
  set(runs ${QD_FUZZ_RUNS})
  if(F_RUNS AND F_RUNS LESS runs)
    set(runs ${F_RUNS})
  endif()
  add_test(NAME ${name}
    COMMAND ${name} -runs=${runs} -max_len=${F_MAX_LEN} -seed=1 -print_final_stats=1 ${extra})
  # Among the longest tests of their build: started first, they run beside the many short ones
  # instead of after them (a run without cost data of its own knows no better).
  math(EXPR cost "${runs} / 1000")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${QD_TEST_TIMEOUT} COST ${cost})
  set_property(GLOBAL APPEND PROPERTY QD_TEST_TARGETS ${name})
endfunction()
