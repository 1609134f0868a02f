// The text of the progress line that kinstate shows during the pair pass.
#pragma once

#include <cstdint>
#include <string>

namespace kin {

// "12,345 of 780,000 pairs (1.6%), 4,100 pairs/s, 3 min 10 s left": pairs
// done of the total, the share done rounded down to a tenth of a percent,
// and, once some pair is done, the mean rate since the pass began and the
// time the rest takes at that rate (rounded up to a second). elapsed_seconds:
// time since the pass began. total must be positive.
std::string format_progress(int64_t done, int64_t total, double elapsed_seconds);

}  // namespace kin
