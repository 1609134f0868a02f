#include "kinadj/wide_run.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace kin::kinadj {

namespace {

// SNPs read and tested together: the threads test a batch's SNPs, then its
// rows are written in order. 1,024 SNPs of 20,000 individuals hold 5 MB of
// codes.
constexpr std::size_t kBatchSnpCt = 1024;

// A SNP of the batch: its place and alleles, its codes, its statistics.
struct BatchSnp {
  std::string chr, id, bp, a1, a2;
  std::vector<std::uint8_t> codes;
  SnpStatistics stats;
};

// Tests every SNP of batch on up to scratches.size() threads, the calling
// one among them, each with its own scratch.
void test_batch(const AssociationTests& tests, std::span<BatchSnp> batch,
                std::vector<AssociationTests::Scratch>& scratches) {
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> failures(scratches.size());
  auto work = [&](std::size_t thread_idx) {
    try {
      for (std::size_t snp_idx = next++; snp_idx < batch.size(); snp_idx = next++) {
        batch[snp_idx].stats = tests.test_codes(batch[snp_idx].codes, scratches[thread_idx]);
      }
    } catch (...) {
      failures[thread_idx] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> workers;
    const std::size_t helper_ct = std::min(scratches.size(), batch.size()) - 1;
    for (std::size_t thread_idx = 1; thread_idx <= helper_ct; ++thread_idx) workers.emplace_back(work, thread_idx);
    work(0);
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace

InflationSummary run_wide_tests(GenotypeSnpSource& genotypes, std::span<const std::int32_t> statuses,
                                const Kinship& kinship, std::int32_t thread_ct, OutputFile& out) {
  const AssociationTests tests(statuses, kinship, thread_ct);
  InflationTally tally;
  out.write(kWideHeader);
  std::vector<AssociationTests::Scratch> scratches;
  for (std::int32_t thread_idx = 0; thread_idx < std::max(thread_ct, 1); ++thread_idx) {
    scratches.push_back(tests.make_scratch());
  }
  std::vector<BatchSnp> batch(kBatchSnpCt);
  std::string row;
  std::span<const std::uint8_t> codes;
  bool more = true;
  while (more) {
    std::size_t snp_ct = 0;
    while (snp_ct < batch.size() && (more = genotypes.next_codes(codes))) {
      BatchSnp& snp = batch[snp_ct++];
      const SnpInfo info = genotypes.info();
      snp.chr.assign(info.chr);
      snp.id.assign(info.id);
      snp.bp.assign(info.bp);
      snp.a1.assign(info.a1);
      snp.a2.assign(info.a2);
      snp.codes.assign(codes.begin(), codes.end());
    }
    if (snp_ct == 0) break;
    test_batch(tests, std::span<BatchSnp>(batch).first(snp_ct), scratches);
    for (std::size_t snp_idx = 0; snp_idx < snp_ct; ++snp_idx) {
      const BatchSnp& snp = batch[snp_idx];
      tally.add(snp.stats);
      row.clear();
      append_wide_row(SnpInfo{snp.chr, snp.id, snp.bp, snp.a1, snp.a2}, snp.stats, row);
      out.write(row);
    }
  }
  return tally.summary();
}

}  // namespace kin::kinadj
