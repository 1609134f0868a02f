#!/bin/sh
# How well kinstate names pairs in a structured sample: three populations
# (F_ST 0.05, 0.08 and 0.12 against the ancestral frequencies), a tenth of the
# founders admixed, families in each population, 1% missing. kinsim writes
# the truth of every pair; each run's --kin0 is compared with it:
#   - unrelated pairs (within a population, across two, and with an admixed
#     member) named unrelated, and their mean PHI;
#   - parent-offspring, full sibs and second degree (half sibs, avuncular,
#     grandparent) named so; first cousins named third degree;
# with wall time and peak memory (/usr/bin/time) of each run. The runs: one
# frequency per marker (the default unrelated set), and --ancestry-pcs K for
# each K of KS.
#
#   sh bench/kinstate/structure_science.sh BUILD_DIR [N] [M] [KS] [SEED]
#
# N individuals (default 1000), M markers (default 20000), KS the component
# counts (default "2 4"), SEED the simulator's (default 3). Every pair is
# estimated (no --min-kinship), so every unrelated pair is counted.
set -eu
build=$1
n=${2:-1000}
m=${3:-20000}
ks=${4:-"2 4"}
seed=${5:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/structure_science.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/tools/kinsim" --seed "$seed" --individuals "$n" --markers "$m" --populations 3 --fst 0.05,0.08,0.12 \
  --admixed 0.1 --missing 0.01 --write plink,truth,ancestry "$work/s_" >/dev/null

score() {  # $1: label, $2: the run's .kin0
  awk -v label="$1" '
    FILENAME == ARGV[1] { if (FNR > 1) pop[$1] = $2; next }
    FILENAME == ARGV[2] { if (FNR > 1) truth[$1 " " $2] = $3; next }
    FNR == 1 { next }
    {
      key = $2 " " $4
      if (!(key in truth)) key = $4 " " $2
      t = truth[key]; name = $15
      if (t == "unrelated") {
        where = (pop[$2] == "admixed" || pop[$4] == "admixed") ? "admixed" : (pop[$2] == pop[$4] ? "within" : "across")
        un[where]++; if (name == "unrelated") un_ok[where]++
        un_all++; if (name == "unrelated") un_all_ok++
        phi_sum += $9
        next
      }
      want = t == "parent-offspring" ? "parent-offspring" : t == "full-sibs" ? "full-sibs" : \
             (t == "half-sibs" || t == "avuncular" || t == "grandparent") ? "second-degree" : \
             t == "first-cousins" ? "third-degree" : ""
      if (want == "") next
      cls = want == "third-degree" ? "first-cousins" : want
      rel[cls]++; if (name == want) rel_ok[cls]++
    }
    END {
      printf "%s: unrelated named unrelated %.2f%% (%d of %d), mean PHI %+.5f\n", label,
             100 * un_all_ok / un_all, un_all_ok, un_all, phi_sum / un_all
      split("within across admixed", ws, " ")
      for (i = 1; i <= 3; ++i) if (un[ws[i]] > 0)
        printf "  unrelated %-8s %.2f%% of %d\n", ws[i], 100 * un_ok[ws[i]] / un[ws[i]], un[ws[i]]
      split("parent-offspring full-sibs second-degree first-cousins", cs, " ")
      for (i = 1; i <= 4; ++i) if (rel[cs[i]] > 0)
        printf "  %-17s %.1f%% named right of %d\n", cs[i], 100 * rel_ok[cs[i]] / rel[cs[i]], rel[cs[i]]
    }' "$work/s_ancestry.txt" "$work/s_truth.txt" "$2"
}

run() {  # $1: label, then kinstate's options
  label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$build/kinstate/kinstate" --bfile "$work/s_plink" \
    --out "$work/r.txt" --kin0 "$work/r.kin0" "$@" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  read -r seconds kb <"$work/time"
  score "$label" "$work/r.kin0"
  echo "  $seconds s, $((kb / 1024)) MB"
}

echo "n = $n, $m markers, 3 populations, seed $seed"
run "one frequency per marker"
for k in $ks; do run "--ancestry-pcs $k" --ancestry-pcs "$k"; done
