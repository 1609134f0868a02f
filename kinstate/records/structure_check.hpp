// A check for population structure: whether the genotypes of individuals
// none of whom is related to another hold a principal component stronger
// than chance gives.
//
// Up to kStructureMaxIndividuals of the chosen individuals (evenly spaced in
// file order) and up to kStructureMaxMarkers markers (evenly spaced among
// those with a frequency in [0.05, 0.95], so that neighbours in linkage
// disequilibrium are rarely both taken) give a matrix X of standardized
// genotypes, (g - 2p) / sqrt(2p(1 - p)), 0 where missing. Without structure
// the entries are independent with variance 1, and the largest eigenvalue of
// X X' / m (n individuals, m markers) lies near the edge of the
// Marchenko-Pastur law, (1 + sqrt(n / m))^2 (just below it on simulated
// unlinked markers). Two ancestries with F_ST f between them add a spike of
// about 1 + n f (3.1 for n = 200, f = 0.01), so the largest eigenvalue is
// found by power iteration and compared with kStructureEdgeFactor times the
// edge. Relatives make spikes too (a sibship of k, about 1 + (k - 1) / 2),
// which is why only individuals none of whom is related to another go in. Frequencies from one population overstate the kinship of two
// individuals of the same ancestry (and their F), which is what the check
// warns of; KING-robust's kinship is not affected.
#pragma once

#include <cstdint>
#include <span>

#include "common/plink_fileset.hpp"

namespace kin::kinstate {

inline constexpr int64_t kStructureMaxIndividuals = 1000;
inline constexpr int64_t kStructureMaxMarkers = 5000;
// At most this many genotypes in the matrix, markers giving way to
// individuals (2,000 markers for 1,000 individuals, whose edge is then 2.91:
// two ancestries at F_ST 0.004 still stand out): each power step streams the
// matrix, and at 5,000 markers the check took a tenth of a 2,000-person run.
inline constexpr int64_t kStructureMaxGenotypes = 2000000;
inline constexpr int64_t kStructureMinIndividuals = 50;
inline constexpr int64_t kStructureMinMarkers = 1000;
inline constexpr double kStructureEdgeFactor = 1.5;
// The threads an iteration is shared among, at most. X is a few MB and an
// iteration a millisecond on one thread; past 8 threads the wait at each
// step for the last one, which the scheduler may have put off by a time
// slice (3 ms), outweighed the work shared (15 threads: 30 ms for 24
// iterations, 8: 10 ms, on a Zen 3).
inline constexpr int32_t kStructureMaxThreads = 8;

struct StructureCheck {
  int64_t individual_ct = 0;  // taken into the matrix; 0 when too few to judge
  int64_t marker_ct = 0;
  double top_eigenvalue = 0.0;
  double null_edge = 0.0;  // (1 + sqrt(n / m))^2
  bool structured = false;
};

// use: 1 for the individuals that may be taken (no two related); freqs: one
// per variant of codes. Fewer than kStructureMinIndividuals or
// kStructureMinMarkers usable give individual_ct 0 and no verdict. The
// power iteration runs on up to thread_ct threads (kStructureMaxThreads at
// most); the result is the same for any thread count.
StructureCheck check_structure(const VariantMajorCodes& codes, std::span<const double> freqs,
                               std::span<const uint8_t> use, int32_t thread_ct = 1);

}  // namespace kin::kinstate
