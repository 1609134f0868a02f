// kinstate <input_file> <output_file> <#individuals> <#markers>
//
// Estimates the nine condensed identity coefficients of every pair of
// individuals in a genotype file and writes one row per pair.
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/output_file.hpp"
#include "common/parse.hpp"
#include "common/text_scanner.hpp"
#include "kinstate/genotype_file.hpp"
#include "kinstate/packed_store.hpp"
#include "kinstate/pair_driver.hpp"

namespace {

int32_t parse_count(const char* name, const char* text, int32_t minimum) {
  std::optional<int32_t> value = kin::parse_int32(text);
  if (!value || *value < minimum) {
    throw kin::Error(name, 0,
                     "expected a whole number of " + std::to_string(minimum) + " or more, found " +
                         kin::quote_token(text));
  }
  return *value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("USAGE:./kinstate.o <input_file> <output_file> <#individuals> <#markers>\n", stdout);
    return 1;
  }
  kin::OutputFile result;
  try {
    const int32_t individual_ct = parse_count("#individuals", argv[3], 0);
    const int32_t marker_ct = parse_count("#markers", argv[4], 1);

    kin::TextScanner genotypes(argv[1]);
    if (!genotypes.is_open()) {
      std::fputs("Error opening input file\n\n", stdout);
      return 1;
    }
    if (!result.open(argv[2])) {
      std::fputs("Error creating output file\n", stdout);
      return 1;
    }
    result.write(kin::kResultHeader);

    kin::PackedStore store(kin::PackedStore::directory_for(argv[2]), marker_ct);
    std::vector<double> freqs(static_cast<std::size_t>(marker_ct));
    kin::allele_freq(individual_ct, marker_ct, genotypes, freqs, store);
    std::fputs("allele freq done !\n", stdout);
    std::fflush(stdout);

    kin::ReferencePairEngine engine(freqs);
    kin::run_pairs(store, engine, [&result](std::string_view chunk) { result.write(chunk); });
    result.commit();
  } catch (const kin::Error& error) {
    result.abandon();
    std::fprintf(stderr, "kinstate: %s\n", error.what());
    return 1;
  } catch (const std::bad_alloc&) {
    result.abandon();
    std::fprintf(stderr, "kinstate: not enough memory for %s markers\n", argv[4]);
    return 1;
  }
  return 0;
}
