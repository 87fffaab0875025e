#!/usr/bin/env bash
# The hardened checks, beside the normal build and tests:
#   asan  the whole test suite built with AddressSanitizer + UBSan (build-asan)
#   tsan  the channel library, the client stand-in, tovrel and fault tests with
#         ThreadSanitizer (build-tsan)
#   fuzz  each libFuzzer target for FUZZ_SECONDS from its committed corpus (build-fuzz)
# Any sanitizer report fails the step (halt_on_error, options in CMakePresets.json).
#
# Usage: tools/test-hardened.sh [asan] [tsan] [fuzz]      (no argument: all three)
#   FUZZ_SECONDS  time per fuzz target, default 60
#   JOBS          build and test parallelism, default the number of cores
# Ends with one line "hardened: N passed, N failed", one count per step and fuzzer.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(asan tsan fuzz)

passed=0
failed=0
failures=()
record() { # name, status
  if [ "$2" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); failures+=("$1"); fi
}
timed() { # label, command...
  local start=$SECONDS rc
  "${@:2}"
  rc=$?
  echo "== $1: $((SECONDS - start)) s, exit $rc"
  return $rc
}

logged() { # log file, command...: output to the file, shown only on failure
  "${@:2}" >"$1" 2>&1 || { tail -50 "$1"; return 1; }
}

sanitized_suite() { # preset
  mkdir -p "build-$1"
  logged "build-$1/configure.log" cmake --preset "$1" &&
    timed "$1 build" logged "build-$1/build.log" cmake --build --preset "$1" -j "$jobs" &&
    timed "$1 tests" ctest --preset "$1" -j "$jobs"
}

fuzz_all() {
  if ! command -v clang++-14 >/dev/null || ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    echo "fuzz: needs clang-14 and libclang-rt-14-dev (apt-get install clang-14 libclang-rt-14-dev)" >&2
    record fuzz-build 1
    return
  fi
  mkdir -p build-fuzz
  (cd fuzz && logged ../build-fuzz/configure.log cmake --preset fuzz) &&
    (cd fuzz && timed "fuzz build" logged ../build-fuzz/build.log cmake --build --preset fuzz --parallel "$jobs") ||
    { record fuzz-build 1; return; }
  for target in messages framing; do
    # New inputs go to the scratch folder (the first one), never into the
    # committed corpus.
    local scratch=build-fuzz/found/$target log=build-fuzz/fuzz_$target.log
    mkdir -p "$scratch" build-fuzz/artifacts
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      timed "fuzz $target" "build-fuzz/fuzz_$target" -max_total_time="$fuzz_seconds" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-" \
      "$scratch" "fuzz/corpus/$target" >"$log" 2>&1
    local rc=$?
    grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" |
      sed "s/^/fuzz_$target: /"
    [ $rc -ne 0 ] && tail -40 "$log"
    record "fuzz-$target" $rc
  done
}

for step in "${steps[@]}"; do
  case $step in
    asan | tsan) sanitized_suite "$step"; record "$step" $? ;;
    fuzz) fuzz_all ;;
    *) echo "unknown step: $step (asan, tsan or fuzz)" >&2; exit 2 ;;
  esac
done

[ $failed -gt 0 ] && echo "failed steps: ${failures[*]}"
echo "hardened: $passed passed, $failed failed"
[ $failed -eq 0 ]
