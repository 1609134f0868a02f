// kinstate --em: classic is the default and writes the rows kinstate has
// always written; converged writes the converged estimates in the same format.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "common/text_scanner.hpp"
#include "kinstate/em/em_converged.hpp"
#include "kinstate/em/em_fast.hpp"
#include "kinstate/records/genotype_file.hpp"
#include "kinstate/records/packed_store.hpp"
#include "kinstate/outputs/pair_sink.hpp"
#include "tests/support/formats.hpp"
#include "tests/support/option_cases.hpp"
#include "tests/support/test_support.hpp"
#include "tools/simulator.hpp"

namespace {

namespace ks = kin::kinstate;
using kin::test::read_file;
using kin::test::RunResult;
using kin::test::ScratchDir;

std::string program() { return kin::test::built_program("kinstate/kinstate"); }

// The result file of the given mode made in this process from the text
// genotypes: the frequency pass, the store, every pair by FastEm in row order.
std::string expected_result(const std::string& genotypes, const kin::sim::SimData& data, ks::EmMode mode) {
  const ScratchDir scratch;
  kin::TextScanner scanner(genotypes);
  ks::PackedStore store(scratch.path(), data.marker_ct);
  std::vector<double> freqs(static_cast<std::size_t>(data.marker_ct));
  ks::allele_freq(data.individual_ct, data.marker_ct, scanner, freqs, store);
  std::vector<std::vector<uint64_t>> records(static_cast<std::size_t>(data.individual_ct),
                                             std::vector<uint64_t>(store.word_ct()));
  for (int32_t r = 0; r < data.individual_ct; ++r) store.read_record(r, records[static_cast<std::size_t>(r)]);
  ks::FastEm engine(freqs, ks::EmKernel::kAuto, mode);
  std::string text(ks::kResultHeader);
  for (std::size_t i = 0; i < records.size(); ++i) {
    for (std::size_t j = i + 1; j < records.size(); ++j)
      ks::append_pair_row(text, data.ids[i], data.ids[j], engine.estimate(records[i], records[j]).d);
  }
  return text;
}

TEST(EmOption, ConvergedIsTheDefaultAndClassicWritesThePositionalFormsEstimates) {
  kin::sim::SimConfig config;
  config.seed = 12;
  config.individual_ct = 20;
  config.marker_ct = 600;
  config.missing_rate = 0.02;
  config.track_states = false;
  const kin::sim::SimData data = kin::sim::simulate(config);
  const ScratchDir dir;
  const kin::test::FormatFiles files = kin::test::write_formats(data, dir);

  const RunResult positional = kin::test::run(program(), {files.genotypes, dir.file("positional.out"), "20", "600"});
  ASSERT_EQ(positional.exit_status, 0) << positional.err;
  const std::string classic = read_file(dir.file("positional.out"));
  EXPECT_EQ(classic, expected_result(files.genotypes, data, ks::EmMode::kClassic));
  const std::string converged = expected_result(files.genotypes, data, ks::EmMode::kConverged);
  EXPECT_NE(converged, classic);

  struct Case {
    std::vector<std::string> em_args;
    const std::string& expected;
  };
  const Case cases[] = {{{}, converged}, {{"--em", "classic"}, classic}, {{"--em", "converged"}, converged}};
  for (const Case& c : cases) {
    std::vector<std::string> extra = {"--freq-from", "all"};
    extra.insert(extra.end(), c.em_args.begin(), c.em_args.end());
    EXPECT_EQ(kin::test::option_result(program(), files.bfile, dir.file("option.out"), extra), c.expected)
        << testing::PrintToString(c.em_args);
  }
}

// --genotype-error 0 is the default model byte for byte; a rate gives other
// estimates of the same pairs; a rate outside [0, 1) stops before any work.
TEST(EmOption, GenotypeErrorRates) {
  kin::sim::SimConfig config;
  config.seed = 13;
  config.individual_ct = 12;
  config.marker_ct = 400;
  config.track_states = false;
  const ScratchDir dir;
  const kin::test::FormatFiles files = kin::test::write_formats(kin::sim::simulate(config), dir);
  auto result_of = [&](const std::vector<std::string>& extra) {
    return kin::test::option_result(program(), files.bfile, dir.file("option.out"), extra);
  };
  const std::string plain = result_of({});
  EXPECT_EQ(result_of({"--genotype-error", "0"}), plain);
  const std::string modelled = result_of({"--genotype-error", "0.01"});
  EXPECT_NE(modelled, plain);
  EXPECT_EQ(std::count(modelled.begin(), modelled.end(), '\n'), std::count(plain.begin(), plain.end(), '\n'));
  const ScratchDir out;
  kin::test::expect_option_failures(
      "kinstate", out,
      {{{"--bfile", files.bfile, "--out", out.file("o"), "--genotype-error", "1"},
        "--genotype-error: expected a rate from 0 to below 1, found \"1\""},
       {{"--bfile", files.bfile, "--out", out.file("o"), "--genotype-error", "-0.1"},
        "--genotype-error: expected a rate from 0 to below 1, found \"-0.1\""},
       {{"--bfile", files.bfile, "--out", out.file("o"), "--genotype-error", "nan"},
        "--genotype-error: expected a rate from 0 to below 1, found \"nan\""}});
}

TEST(EmOption, AnUnknownModeStopsBeforeAnyWork) {
  const ScratchDir dir;
  kin::test::expect_option_failures(
      "kinstate", dir,
      {{{"--bfile", dir.file("data"), "--out", dir.file("out"), "--em", "fast"},
        "--em: expected classic or converged, found \"fast\""},
       {{"--bfile", dir.file("data"), "--out", dir.file("out"), "--em"}, "--em needs a value (MODE), found the end of the arguments"}});
}

}  // namespace
