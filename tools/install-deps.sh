#!/bin/sh
# Installs the Debian packages that building and testing need, when missing.
# htslib reads VCF and BCF; plink1.9 and bcftools write the .bed, VCF and BCF
# files of the cross-format tests; zlib reads GCTA's .grm.gz and gnuplot
# draws tools/qqplot's QQ plots; plink2 checks kinstate's .kin0 against its
# own KING table and reads it as --king-table-subset;
# Eigen computes the ancestry components of --ancestry-pcs. With the argument
# "fuzz", also what the libFuzzer targets need; with "cluster", Slurm and
# munge for the one-node cluster of make cluster-test; with "bench", time,
# which measures the benchmarks' peak memory (plink2 is in the default set).
# python3-pandas and r-base-core read the tables back as users' scripts do;
# they are installed without their recommended packages.
set -eu
packages="cmake make g++ pkg-config libgtest-dev libbenchmark-dev libhts-dev plink1.9 plink2 bcftools zlib1g-dev gnuplot-nox libeigen3-dev"
for extra in "$@"; do
  case "$extra" in
    fuzz) packages="$packages clang libclang-rt-14-dev" ;;
    cluster) packages="$packages slurm-wlm munge" ;;
    bench) packages="$packages time" ;;
    *) echo "install-deps.sh: unknown set \"$extra\" (fuzz, cluster or bench)" >&2; exit 1 ;;
  esac
done
lean_packages="python3-pandas r-base-core"
missing_of() {
  found=""
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      found="$found $p"
    fi
  done
  echo "$found"
}
missing=$(missing_of $packages)
missing_lean=$(missing_of $lean_packages)
[ -z "$missing$missing_lean" ] && exit 0
echo "installing:$missing$missing_lean"
sudo_if_needed=""
[ "$(id -u)" -eq 0 ] || sudo_if_needed=sudo
$sudo_if_needed apt-get update -q
[ -z "$missing" ] || $sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing
[ -z "$missing_lean" ] ||
  $sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing_lean
