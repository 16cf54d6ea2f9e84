#!/usr/bin/env bash
# Runs every test: installs dependencies, builds everything with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, the libFuzzer targets among it, and runs all labels; then runs the
# concurrency tests under ThreadSanitizer. Beside the first tests, at low priority, it builds those
# concurrency tests, and what the main job builds (the target main-job) the way the main job does:
# Release, with the default compiler. Every build treats warnings as errors. Any failure or
# sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

# A root shell from su without "-" keeps the user's PATH, without the system's folders (the
# programs that dpkg runs, ip for the tests in network namespaces).
case ":$PATH:" in
  *:/usr/sbin:*) ;;
  *) export PATH="/usr/local/sbin:/usr/sbin:/sbin:$PATH" ;;
esac

bash scripts/install-deps.sh

# Unless told otherwise, the compiler cache lives outside the checkout, beside lwIP's, where the
# next run on this machine finds it, also from a fresh clone in another folder; all three builds
# fit in it many times over.
if [[ -z "${CCACHE_DIR:-}" ]]; then
  export CCACHE_DIR=${TINDREL_DEPS_CACHE:-/var/cache/tindrel}/ccache
  mkdir -p "$CCACHE_DIR"
  ccache --max-size 8G >/dev/null
fi
# The test programs share one precompiled header of GoogleTest and GoogleMock, which the cache
# takes as an input like any header when these differences are allowed; that header is written
# just before the programs that use it are compiled, which must not keep their results out.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

jobs=$(nproc)
build_root=${TINDREL_BUILD_ROOT:-build}

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# clang compiles the sanitized code in about half the time gcc takes; lld links the many test
# programs faster than the default linker; line tables are all the debug information a sanitizer
# report needs, and smaller to link and to keep in the cache.
common=(-G Ninja -DTINDREL_WARNINGS_AS_ERRORS=ON
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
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

# A build beside the tests, at a low priority (the niceness given): they keep the processors they
# need, and the build takes what they leave. Its output goes to a log beside its tree, shown when
# it fails.
background_pids=()
stop_background() {
  local pid
  for pid in "${background_pids[@]}"; do
    kill -- "-$pid" 2>/dev/null || true
  done
}
trap stop_background EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
background_build() {
  local name=$1 log=$2 niceness=$3
  shift 3
  mkdir -p "$(dirname "$log")"
  echo "== $name: beside the tests, output in $log"
  # A session of its own, whose processes end with the run if it stops early. The scheduler
  # shares the processors between sessions before it weighs the niceness of processes within
  # one, so the session gets the niceness too.
  setsid nice -n "$niceness" bash -c '
    { echo "$3" >/proc/self/autogroup; } 2>/dev/null || true
    start=$SECONDS
    name=$1 log=$2
    shift 3
    if "$@" >>"$log" 2>&1; then
      echo "== $name: $((SECONDS - start)) s (beside the tests)"
    else
      tail -n 200 "$log"
      echo "== $name failed: see $log" >&2
      exit 1
    fi' build "$name" "$log" "$niceness" "$@" &
  background_pids+=($!)
  background_pid=$!
}
# Waits for a build that background_build started; fails the run if it failed.
wait_build() {
  if ! wait "$1"; then
    exit 1
  fi
}

stage "clang build with AddressSanitizer and UndefinedBehaviorSanitizer, libFuzzer targets included"
cmake -S . -B "$build_root/asan" "${common[@]}" -DTINDREL_SANITIZE=address,undefined -DTINDREL_FUZZ=ON
cmake --build "$build_root/asan"

stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The concurrency tests under ThreadSanitizer, and the main job's own build: the main job's
# configuration (scripts/run.sh) with the default compiler, which is what a user's first command
# compiles. Both are configured here, one after the other (each configuration writes lwIP's
# generated header into lwIP's source folder, which they share), and built while the tests below
# run; the first, whose tests come next, before the other.
cmake -S . -B "$build_root/tsan" "${common[@]}" -DTINDREL_SANITIZE=thread -DTINDREL_TSAN_TESTS_ONLY=ON \
  >"$build_root/tsan.log"
cmake -S . -B "$build_root/main-job" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTINDREL_SANITIZE= \
  -DTINDREL_WARNINGS_AS_ERRORS=ON >"$build_root/main-job.log"
background_build "clang build of the concurrency tests with ThreadSanitizer" "$build_root/tsan.log" 15 \
  cmake --build "$build_root/tsan" --target all-tests -j "$jobs"
tsan_build=$background_pid
background_build "gcc build of the main job, Release (scripts/run.sh)" "$build_root/main-job.log" 19 \
  cmake --build "$build_root/main-job" --target main-job -j "$jobs"
main_job_build=$background_pid

# Every test in one tree (the fuzz targets each over a fixed number of inputs), the tests in
# network namespaces after the others: they start whole networks of processes whose timing the
# rest of the run should not squeeze.
ctest --test-dir "$build_root/asan" --output-on-failure --no-tests=error -j "$jobs" -LE netns
ctest --test-dir "$build_root/asan" --output-on-failure --no-tests=error -j "$jobs" -L netns

stage "rest of the clang build with ThreadSanitizer"
wait_build "$tsan_build"
stage "tests under ThreadSanitizer"
ctest --test-dir "$build_root/tsan" --output-on-failure --no-tests=error -j "$jobs"
stage "rest of the build of the main job"
wait_build "$main_job_build"
stage ""

echo "All tests passed."
