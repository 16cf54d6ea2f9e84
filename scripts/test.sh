#!/usr/bin/env bash
# Runs every test: installs dependencies, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs all labels, then builds the concurrency tests under
# ThreadSanitizer and the libFuzzer targets with clang and runs those. Any failure or sanitizer
# report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

jobs=$(nproc)
build_root=${TINDREL_BUILD_ROOT:-build}

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build"
cmake -S . -B "$build_root/asan" -G Ninja -DTINDREL_SANITIZE=address,undefined
cmake --build "$build_root/asan"
ctest --test-dir "$build_root/asan" --output-on-failure --no-tests=error -j "$jobs"

echo "== ThreadSanitizer build of the concurrency tests"
cmake -S . -B "$build_root/tsan" -G Ninja -DTINDREL_SANITIZE=thread -DTINDREL_TSAN_TESTS_ONLY=ON
cmake --build "$build_root/tsan" --target all-tests
ctest --test-dir "$build_root/tsan" --output-on-failure --no-tests=error -j "$jobs"

echo "== libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer)"
cmake -S . -B "$build_root/fuzz" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTINDREL_SANITIZE=address,undefined -DTINDREL_FUZZ=ON
cmake --build "$build_root/fuzz" --target all-tests
ctest --test-dir "$build_root/fuzz" -L fuzz --output-on-failure --no-tests=error -j "$jobs"

echo "All tests passed."
