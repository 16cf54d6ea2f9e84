#!/usr/bin/env bash
# Runs every test: installs dependencies, builds everything with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, the libFuzzer targets among it, and runs all labels; then builds the
# concurrency tests under ThreadSanitizer and runs those. Any failure or sanitizer report fails the
# run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Unless told otherwise, the compiler cache lives outside the checkout, beside lwIP's, where the
# next run on this machine finds it, also from a fresh clone in another folder; both builds fit in
# it many times over.
if [[ -z "${CCACHE_DIR:-}" ]]; then
  export CCACHE_DIR=${TINDREL_DEPS_CACHE:-/var/cache/tindrel}/ccache
  mkdir -p "$CCACHE_DIR"
  ccache --max-size 8G >/dev/null
fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

jobs=$(nproc)
build_root=${TINDREL_BUILD_ROOT:-build}

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# clang compiles the sanitized code in about half the time gcc takes; lld links the many test
# programs faster than the default linker; line tables are all the debug information a sanitizer
# report needs, and smaller to link and to keep in the cache.
common=(-G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG")

stage_start=$SECONDS
stage() {
  if [[ -n "${stage_name:-}" ]]; then
    echo "== $stage_name: $((SECONDS - stage_start)) s"
  fi
  stage_name=$1
  stage_start=$SECONDS
  [[ -z "$stage_name" ]] || echo "== $stage_name"
}

# Every test in one tree (the fuzz targets each over a fixed number of inputs), the tests in
# network namespaces after the others: they start whole networks of processes whose timing the
# rest of the run should not squeeze.
stage "clang build with AddressSanitizer and UndefinedBehaviorSanitizer, libFuzzer targets included"
cmake -S . -B "$build_root/asan" "${common[@]}" -DTINDREL_SANITIZE=address,undefined -DTINDREL_FUZZ=ON
cmake --build "$build_root/asan"
stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ctest --test-dir "$build_root/asan" --output-on-failure --no-tests=error -j "$jobs" -LE netns
ctest --test-dir "$build_root/asan" --output-on-failure --no-tests=error -j "$jobs" -L netns

stage "clang build of the concurrency tests with ThreadSanitizer"
cmake -S . -B "$build_root/tsan" "${common[@]}" -DTINDREL_SANITIZE=thread -DTINDREL_TSAN_TESTS_ONLY=ON
cmake --build "$build_root/tsan" --target all-tests
stage "tests under ThreadSanitizer"
ctest --test-dir "$build_root/tsan" --output-on-failure --no-tests=error -j "$jobs"
stage ""

echo "All tests passed."
