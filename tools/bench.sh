#!/usr/bin/env bash
# Builds the benchmark programs (Release, in ./build-bench or $BENCH_BUILD_DIR)
# and runs every benchmark side by side under a private Xvfb, printing one
# Markdown table per topic. Loopback only; every count and wait is bounded.
# The relays are measured in shuffled rounds (default 21: 64 MiB each way,
# 2,000 one-byte exchanges, CPU at rest while waiting and while connected,
# five bytes each after a second of quiet, fifteen exchanges 0.2 s apart),
# ratios to socat -b 16384 paired per round.
# Usage: tools/bench.sh [--quick] [--save] [--no-build] [--before PROGRAM]
#                       [--choices] [--render] [bench/run_bench.py options...]
#   --quick     5 rounds, 5 clicks on Clear, 2,000 channel exchanges and 3
#               start-up runs instead of 21, 15, 20,000 and 10
#   --save      keep the raw figures (bench/results.json, or with --choices
#               bench/choices.json) and write bench/RESULTS.md and the
#               README's benchmark summary from them
#   --no-build  run what the build folder already holds
#   --before PROGRAM|REVISION
#               also measure another tovrel, alternating with this one, as
#               "tovrel (before)": a program, or a git revision whose tovrel
#               is built the same way in a worktree beside the build folder
#   --choices   measure tovrel built with other values of its settings at
#               rest and while busy (5 rounds), instead of the usual run
#   --render    measure nothing: write bench/RESULTS.md and the README's
#               summary again from the saved figures
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build-bench}
results=$top/bench/results.json
choices=$top/bench/choices.json

command_line="tools/bench.sh $*"
build_first=1
before=""
save=0
mode=run
options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) options+=(--rounds 5 --clear-clicks 5 --channel-count 2000 --startup-runs 3) ;;
    --before) before=$2; shift ;;
    --save) save=1 ;;
    --no-build) build_first=0 ;;
    --choices) mode=choices ;;
    --render) mode=render ;;
    *) options+=("$1") ;;
  esac
  shift
done

# The documents to write, with the choices saved so far; read when needed,
# since a choices run saves them on its way.
documents() {
  written=(--results "$top/bench/RESULTS.md" --summary "$top/README.md")
  if [ -f "$choices" ]; then written+=(--choices-from "$choices"); fi
}

# run_bench.py drives tovrel with tests/desktop.
export PYTHONPATH="$top/tests${PYTHONPATH:+:$PYTHONPATH}"

# Writes the documents again from the saved figures.
render() {
  documents
  /usr/bin/python3 "$top/bench/run_bench.py" --render-from "$results" "${written[@]}" "$@" >/dev/null
}

if [ "$mode" = render ]; then
  [ -f "$results" ] || { echo "No saved figures in $results: run tools/bench.sh --save." >&2; exit 1; }
  render "${options[@]}"
  exit
fi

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
run=("$top/tests/with-x.sh" /usr/bin/python3 "$top/bench/run_bench.py" --build "$build"
     --command "$command_line")
if [ "$mode" = choices ]; then
  [ "$save" = 1 ] && options+=(--raw "$choices")
  "${run[@]}" --choices --rounds 5 --clear-clicks 0 "${options[@]}"
  # The results document shows the choices: written again around them.
  if [ "$save" = 1 ] && [ -f "$results" ]; then render; fi
  exit 0
fi

tovrels=(--tovrel "tovrel=$build/tovrel/tovrel")
if [ -x "$before" ]; then
  tovrels+=(--tovrel "tovrel (before)=$before")
elif [ -n "$before" ]; then
  tovrels+=(--before-revision "$before")
fi
if [ "$save" = 1 ]; then
  documents
  options+=(--raw "$results" "${written[@]}")
fi
exec "${run[@]}" "${tovrels[@]}" "${options[@]}"
