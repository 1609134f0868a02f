// Allele frequencies that differ between individuals: each individual's own
// frequency of the counted allele at every marker (the allele whose copies
// the records count, as in AlleleFreqs), for example from its ancestry.
//
// A pair's estimate then takes each member's own frequencies in place of one
// frequency per marker shared by everyone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kin::kinstate {

class IndividualFreqs {
 public:
  virtual ~IndividualFreqs() = default;
  virtual std::size_t marker_ct() const noexcept = 0;
  virtual int64_t individual_ct() const noexcept = 0;
  // The frequencies of record record_idx (the store's order, which is the
  // samples' order) at every marker, into out (marker_ct() values): each
  // strictly inside (0, 1), or NaN where the marker carries no frequency and
  // is to be skipped. Safe to call from several threads at once.
  virtual void fill(int64_t record_idx, std::span<double> out) const = 0;
};

}  // namespace kin::kinstate
