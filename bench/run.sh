#!/bin/sh
# Runs every benchmark program of a build. With --quick the programs use small
# inputs and short timings (KIN_BENCH_QUICK=1), so CI checks that they run.
set -eu
build=${1:-build}
[ $# -gt 0 ] && shift
min_time=""
if [ "${1:-}" = "--quick" ]; then
  export KIN_BENCH_QUICK=1
  min_time="--benchmark_min_time=0.01"
fi
# The benchmarks that run whole programs find them here.
KIN_BUILD_DIR=$(cd "$build" && pwd)
export KIN_BUILD_DIR
found=0
for program in "$build"/bench/*/bench_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  found=1
  echo "== $(basename "$program")"
  "$program" $min_time
done
[ "$found" -eq 1 ] || { echo "no benchmark programs under $build/bench" >&2; exit 1; }
# Whole programs beside their peers; small in the quick mode.
here=$(dirname "$0")
echo "== grm_peers"
if [ -n "$min_time" ]; then
  sh "$here/kinstate/grm_peers.sh" "$build" 200 2000 2
else
  sh "$here/kinstate/grm_peers.sh" "$build"
fi
echo "== study_peers"
if [ -n "$min_time" ]; then
  sh "$here/kinstate/study_peers.sh" "$build" 2 300:2000
else
  sh "$here/kinstate/study_peers.sh" "$build"
fi
echo "== structure_science"
if [ -n "$min_time" ]; then
  sh "$here/kinstate/structure_science.sh" "$build" 240 3000 2
else
  sh "$here/kinstate/structure_science.sh" "$build"
fi
