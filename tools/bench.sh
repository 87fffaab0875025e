#!/usr/bin/env bash
# Builds the benchmark programs (Release, in ./build-bench or $BENCH_BUILD_DIR)
# and runs every benchmark side by side under a private Xvfb, printing one
# Markdown table per topic. Loopback only; every count and wait is bounded.
# Usage: tools/bench.sh [--quick] [--save] [--no-build] [bench/run_bench.py options...]
#   --quick     64 MiB each way and 2,000 round trips instead of 1 GiB and 20,000
#   --save      also write the report to bench/RESULTS.md
#   --no-build  run what the build folder already holds
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build-bench}

command_line="tools/bench.sh $*"
build_first=1
options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) options+=(--bytes 67108864 --count 2000 --startup-runs 3) ;;
    --save) options+=(--results "$top/bench/RESULTS.md") ;;
    --no-build) build_first=0 ;;
    *) options+=("$1") ;;
  esac
  shift
done

missing=()
for tool in socat xdotool Xvfb xdpyinfo; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
/usr/bin/python3 -c 'import Xlib' 2>/dev/null || missing+=(python3-xlib)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Missing: ${missing[*]}; tools/setup.sh installs them." >&2
  exit 1
fi

if [ "$build_first" = 1 ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc)" --target \
    relay_peer channel_bench empty_window tovrel velmora velmora-client-sim >/dev/null
fi

exec "$top/tests/with-x.sh" /usr/bin/python3 "$top/bench/run_bench.py" \
  --build "$build" --command "$command_line" "${options[@]}"
