#!/bin/sh
# kinstate --min-kinship beside plink2 --make-king-table on whole studies of
# simulated families (1% missing), every program on the same CPUs:
#   kinstate --min-kinship 0.0442                 (the default EM)
#   kinstate --min-kinship 0.0442 --em converged
#   plink2 --make-king-table --king-table-filter 0.0442
# with wall time and peak memory (/usr/bin/time) of each, how many pairs the
# screen passed to the EM and how many of those the EM put below the cut-off
# (--summary), and, where the simulator's truth is written (n up to
# TRUTH_MAX, default 5000: it holds a line per pair), how many pairs of the
# first to third degree (pedigree kinship 1/16 and above) each kinstate run
# missed; that must be 0.
#
#   sh bench/kinstate/study_peers.sh BUILD_DIR [THREADS] [N:M ...]
#
# THREADS (default 8, at most the CPUs) pins every program to CPUs 0..THREADS-1
# with taskset. The sizes default to 2000:20000 5000:20000 5000:50000
# 10000:50000 20000:50000. LD_BLOCK=L (default 1, unlinked) simulates the
# markers in LD blocks of L (kinsim --ld-block, neighbours at r 0.9).
# MODES (default "classic converged") chooses the kinstate runs.
set -eu
build=$1
threads=${2:-8}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- 2000:20000 5000:20000 5000:50000 10000:50000 20000:50000
cpus=$(nproc)
[ "$threads" -le "$cpus" ] || threads=$cpus
cpu_list=0-$((threads - 1))
truth_max=${TRUTH_MAX:-5000}
ld_block=${LD_BLOCK:-1}
modes=${MODES:-classic converged}
work=$(mktemp -d "${TMPDIR:-/tmp}/study_peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
kinstate=$build/kinstate/kinstate


# "SECONDS s PEAK_KB KB" of one command; its stderr kept in $work/last.err.
measure() {
  /usr/bin/time -o "$work/time.out" -f '%e s %M KB' "$@" >/dev/null 2>"$work/last.err" ||
    { cat "$work/last.err" >&2; exit 1; }
  tail -n 1 "$work/time.out"
}

# Pairs of the first to third degree in the truth that a result file lacks.
missed_related() {
  awk 'NR == FNR { if (FNR > 1) kept[$1 " " $2] = 1; next }
       FNR > 1 && $4 + 0 >= 0.0625 && !(($1 " " $2) in kept) && !(($2 " " $1) in kept) { missed++ }
       END { print missed + 0 }' "$1" "$work/related.txt"
}

echo "$threads threads (taskset -c $cpu_list), $(lscpu | sed -n 's/^Model name: *//p')"
for size in "$@"; do
  n=${size%%:*}
  m=${size##*:}
  outputs=plink
  [ "$n" -le "$truth_max" ] && outputs=plink,truth
  "$build/tools/kinsim" --seed 11 --individuals "$n" --markers "$m" --missing 0.01 --ld-block "$ld_block" \
    --write "$outputs" "$work/"
  if [ -f "$work/truth.txt" ]; then
    # Only the related pairs are kept: the file has a line for every pair.
    awk 'NR == 1 || $4 + 0 >= 0.0625' "$work/truth.txt" >"$work/related.txt"
    rm -f "$work/truth.txt"
  fi
  echo "== n = $n, M = $m, LD blocks of $ld_block"
  for mode in $modes; do
    line=$(measure taskset -c "$cpu_list" "$kinstate" --bfile "$work/plink" --out "$work/$mode.ks" --min-kinship 0.0442 \
      --em "$mode" --summary --threads "$threads")
    summary=$(grep 'screen:' "$work/last.err" | tail -n 1 | sed 's/^kinstate: //')
    if [ "$mode" = "${modes%% *}" ]; then grep 'memory:' "$work/last.err" | sed 's/^kinstate: /  /'; fi
    check=""
    [ -f "$work/related.txt" ] && check=", related pairs missed: $(missed_related "$work/$mode.ks")"
    printf 'kinstate --em %-9s  %s; %s%s\n' "$mode" "$line" "$summary" "$check"
  done
  if command -v plink2 >/dev/null; then
    line=$(measure taskset -c "$cpu_list" plink2 --bfile "$work/plink" --make-king-table --king-table-filter 0.0442 \
      --threads "$threads" --out "$work/plink2")
    printf 'plink2 --make-king-table    %s; %s pairs kept\n' "$line" "$(($(wc -l <"$work/plink2.kin0") - 1))"
  else
    echo "plink2 is not installed (sh tools/install-deps.sh bench)"
  fi
  rm -f "$work"/plink.* "$work"/*.ks "$work"/plink2.* "$work/related.txt"
done
