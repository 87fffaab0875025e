#!/usr/bin/env bash
# Builds the benchmark programs (Release, in ./build-bench or $BENCH_BUILD_DIR)
# and runs every benchmark side by side under a private Xvfb, printing one
# Markdown table per topic. Loopback only; every count and wait is bounded.
# The relays are measured in shuffled rounds (default 21: 64 MiB each way,
# 2,000 one-byte exchanges, CPU at rest while waiting and while connected,
# five bytes each after a second of quiet, fifteen exchanges 0.2 s apart),
# ratios to socat -b 16384 paired per round.
# Usage: tools/bench.sh [--quick] [--save] [--no-build] [--before PROGRAM]
#                       [bench/run_bench.py options...]
#   --quick     5 rounds, 5 clicks on Clear, 2,000 channel exchanges and 3
#               start-up runs instead of 21, 15, 20,000 and 10
#   --save      also write the report to bench/RESULTS.md
#   --no-build  run what the build folder already holds
#   --before PROGRAM
#               also measure another tovrel (e.g. one built from an earlier
#               commit), alternating with this one, as "tovrel (before)"
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build-bench}

command_line="tools/bench.sh $*"
build_first=1
before=""
options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) options+=(--rounds 5 --clear-clicks 5 --channel-count 2000 --startup-runs 3) ;;
    --before) before=$2; shift ;;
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
    relay_peer channel_bench empty_window tovrel tovrel_busy_peers velmora velmora-client-sim >/dev/null
fi
tovrels=(--tovrel "tovrel=$build/tovrel/tovrel")
[ -n "$before" ] && tovrels+=(--tovrel "tovrel (before)=$before")

# run_bench.py drives tovrel with tools/desktop.
export PYTHONPATH="$top/tools${PYTHONPATH:+:$PYTHONPATH}"
exec "$top/tests/with-x.sh" /usr/bin/python3 "$top/bench/run_bench.py" \
  --build "$build" --command "$command_line" "${tovrels[@]}" "${options[@]}"
