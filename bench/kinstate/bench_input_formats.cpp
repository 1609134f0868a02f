// kinstate's readers: a .bed into the record store (transposition, tally and
// store writes), the same data as text through the frequency pass, the whole
// run from either, and the VCF/BCF reader's record rate.
//
// - BedIntoStore: n = 2,000, M = 100,000 random .bed codes with 1% missing
//   and the padding bits set, held in memory (as the page cache holds a
//   mapped .bed), read into a RecordSink over a PackedStore. Rate in bytes
//   of .bed per second.
// - BedFileIntoStore/layer: the same codes as a .bed/.bim/.fam on disk (in
//   the page cache after the first pass), streamed through the genotype
//   layer (pread in blocks, each site with its .bim line) into the store
//   256 sites at a time, as kinstate --bfile does; /mapped maps the .bed
//   and hands it to read_bed whole, as kinstate did before the layer. Rate
//   in bytes of .bed per second.
// - LayerSites/all and /keep: sites per second of the layer's stream over
//   that fileset, every sample or two in three (--keep, whose codes are
//   gathered per site).
// - StoreWrites: the store's share of BedIntoStore, the same n records of M
//   markers appended to a PackedStore and finished, rate in the same bytes
//   of .bed.
// - WholeRun/text and /bed: n = 100, M = 20,000 of a simulated pedigree, the
//   reader and then the pair pass on every CPU, rows to /dev/null.
// - VcfRecords/vcf, /vcf_gz, /bcf: n = 2,000, 5,000 sites written by the
//   simulator and re-encoded with htslib; records per second of VcfReader,
//   BGZF on one and on four threads.
// With KIN_BENCH_QUICK=1 every size is a tenth or less.
#include <benchmark/benchmark.h>
#include <htslib/hts.h>
#include <htslib/vcf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.hpp"
#include "common/genotypes/genotype_input.hpp"
#include "common/output_file.hpp"
#include "common/plink_fileset.hpp"
#include "common/text_scanner.hpp"
#include "common/genotypes/vcf_reader.hpp"
#include "kinstate/records/bed_reader.hpp"
#include "kinstate/records/genotype_file.hpp"
#include "kinstate/records/packed_genotypes_internal.hpp"
#include "kinstate/records/packed_store.hpp"
#include "kinstate/pairs/parallel_pairs.hpp"
#include "kinstate/records/record_sink.hpp"
#include "kinstate/run.hpp"
#include "tools/simulator.hpp"

namespace {

namespace ks = kin::kinstate;

using kin::bench::quick;

using TempDir = kin::bench::BenchDir;

// A simulated pedigree sample with 1% missing genotypes.
kin::sim::SimData simulate_sample(uint64_t seed, int32_t individual_ct, int32_t marker_ct) {
  kin::sim::SimConfig config;
  config.seed = seed;
  config.individual_ct = individual_ct;
  config.marker_ct = marker_ct;
  config.missing_rate = 0.01;
  config.track_states = false;
  return kin::sim::simulate(config);
}

// The .bed codes of a simulated sample, SNP-major.
std::vector<uint8_t> bed_codes_of(const kin::sim::SimData& data) {
  const auto n = static_cast<std::size_t>(data.individual_ct);
  const auto m_ct = static_cast<std::size_t>(data.marker_ct);
  const std::size_t variant_bytes = (n + 3) / 4;
  std::vector<uint8_t> bytes(m_ct * variant_bytes, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t m = 0; m < m_ct; ++m) {
      const int8_t g = data.genotypes[i * m_ct + m];
      const uint8_t code = g < 0 ? kin::kBedMissing : kin::bed_code_of_copies(g);
      bytes[m * variant_bytes + i / 4] |= static_cast<uint8_t>(code << (2 * (i % 4)));
    }
  }
  return bytes;
}

void BM_BedIntoStore(benchmark::State& state) {
  const int64_t n = quick() ? 200 : 2000;
  const int64_t m_ct = quick() ? 10000 : 100000;
  const std::size_t variant_bytes = static_cast<std::size_t>((n + 3) / 4);
  // Random codes: each two-bit code is missing (01) with chance 1/4 of a
  // quarter of the bytes, hom A1, het or hom A2 otherwise.
  std::vector<uint8_t> bytes(static_cast<std::size_t>(m_ct) * variant_bytes);
  std::mt19937_64 rng(5);
  for (std::size_t pos = 0; pos + 8 <= bytes.size(); pos += 8) {
    uint64_t word = rng();
    const uint64_t low = word & 0x5555555555555555;
    const uint64_t high = (word >> 1) & 0x5555555555555555;
    // 01 (missing) only where the draw says so, else it becomes 11.
    const uint64_t keep_missing = rng() & rng() & rng() & 0x5555555555555555;
    word |= (low & ~high & ~keep_missing) << 1;
    std::memcpy(&bytes[pos], &word, 8);
  }
  const kin::VariantMajorCodes codes{bytes.data(), n, m_ct};
  std::vector<std::string> ids;
  for (int64_t i = 0; i < n; ++i) ids.push_back(std::to_string(i));
  const TempDir dir;
  std::vector<double> freqs(static_cast<std::size_t>(m_ct));
  for (auto _ : state) {
    ks::PackedStore store(dir.path(), static_cast<int32_t>(m_ct));
    ks::RecordSink sink(store);
    ks::read_bed(codes, ids, sink);
    sink.finish(freqs);
    benchmark::DoNotOptimize(freqs.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size() + 3));
}

// BedIntoStore's codes as a fileset in dir.
class BedFileset {
 public:
  BedFileset() {
    const int64_t n = quick() ? 200 : 2000;
    const int64_t m_ct = quick() ? 10000 : 100000;
    std::mt19937_64 rng(5);
    std::string bed("\x6c\x1b\x01", 3);
    bed.resize(3 + static_cast<std::size_t>(m_ct * ((n + 3) / 4)));
    for (std::size_t pos = 3; pos < bed.size(); ++pos) bed[pos] = static_cast<char>(rng());
    write("g.bed", bed);
    std::string fam, bim, keep;
    for (int64_t i = 0; i < n; ++i) {
      fam += "f " + std::to_string(i) + " 0 0 0 -9\n";
      if (i % 3 != 2) keep += "f " + std::to_string(i) + "\n";
    }
    for (int64_t m = 0; m < m_ct; ++m) bim += "1 rs" + std::to_string(m) + " 0 " + std::to_string(m + 1) + " A G\n";
    write("g.fam", fam);
    write("g.bim", bim);
    write("keep.txt", keep);
    bytes_ = bed.size();
  }
  std::string prefix() const { return dir_.path() + "/g"; }
  std::string keep() const { return dir_.path() + "/keep.txt"; }
  const std::string& dir() const { return dir_.path(); }
  std::size_t bytes() const { return bytes_; }

 private:
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_.path() + "/" + name, std::ios::binary) << text;
  }
  TempDir dir_;
  std::size_t bytes_ = 0;
};

const BedFileset& bed_fileset() {
  static const BedFileset files;
  return files;
}

void BM_BedFileIntoStoreLayer(benchmark::State& state) {
  const BedFileset& files = bed_fileset();
  std::vector<double> freqs;
  for (auto _ : state) {
    kin::GenotypeOptions options;
    options.input("--bfile") = files.prefix();
    kin::GenotypeInput input(options, kin::ChromosomeDefault::kAutosomes, {});
    std::vector<std::string> ids;
    for (const kin::FamSample& sample : input.samples()) ids.push_back(sample.iid);
    const int64_t site_ct = *input.known_site_ct();
    ks::PackedStore store(files.dir(), static_cast<int32_t>(site_ct));
    ks::RecordSink sink(store);
    ks::read_bed_stream(input, site_ct, ids, sink);
    freqs.resize(static_cast<std::size_t>(site_ct));
    sink.finish(freqs);
    benchmark::DoNotOptimize(freqs.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(files.bytes()));
}

void BM_BedFileIntoStoreMapped(benchmark::State& state) {
  const BedFileset& files = bed_fileset();
  std::vector<double> freqs;
  for (auto _ : state) {
    const std::vector<kin::FamSample> samples = kin::read_fam(files.prefix() + ".fam");
    const kin::BimFile bim(files.prefix() + ".bim");
    const int fd = ::open((files.prefix() + ".bed").c_str(), O_RDONLY);
    struct stat info {};
    ::fstat(fd, &info);
    const auto map_bytes = static_cast<std::size_t>(info.st_size);
    void* map = ::mmap(nullptr, map_bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    std::vector<std::string> ids;
    for (const kin::FamSample& sample : samples) ids.push_back(sample.iid);
    const kin::VariantMajorCodes codes{static_cast<const uint8_t*>(map) + 3, static_cast<int64_t>(samples.size()),
                                       bim.size()};
    ks::PackedStore store(files.dir(), static_cast<int32_t>(codes.variant_ct));
    ks::RecordSink sink(store);
    ks::read_bed(codes, ids, sink);
    freqs.resize(static_cast<std::size_t>(codes.variant_ct));
    sink.finish(freqs);
    benchmark::DoNotOptimize(freqs.data());
    ::munmap(map, map_bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(files.bytes()));
}

void BM_LayerSites(benchmark::State& state, bool keep) {
  const BedFileset& files = bed_fileset();
  int64_t site_ct = 0;
  for (auto _ : state) {
    kin::GenotypeOptions options;
    options.input("--bfile") = files.prefix();
    if (keep) options.filters.keep = files.keep();
    kin::GenotypeInput input(options, kin::ChromosomeDefault::kAll, {});
    for (kin::Site site; input.next(site); ++site_ct) benchmark::DoNotOptimize(site.codes.data());
  }
  state.counters["sites/s"] = benchmark::Counter(static_cast<double>(site_ct), benchmark::Counter::kIsRate);
}

void BM_StoreWrites(benchmark::State& state) {
  const int64_t n = quick() ? 200 : 2000;
  const int64_t m_ct = quick() ? 10000 : 100000;
  const TempDir dir;
  const std::vector<uint64_t> words(ks::packed_word_ct(static_cast<std::size_t>(m_ct)), 0x1B1B1B1B1B1B1B1B);
  for (auto _ : state) {
    ks::PackedStore store(dir.path(), static_cast<int32_t>(m_ct));
    for (int64_t i = 0; i < n; ++i) store.append(std::to_string(i), words);
    store.finish();
  }
  state.SetBytesProcessed(state.iterations() * (m_ct * ((n + 3) / 4) + 3));
}

enum class Format { kText, kBed };

void BM_WholeRun(benchmark::State& state, Format format) {
  const kin::sim::SimData data = simulate_sample(8, quick() ? 20 : 100, quick() ? 2000 : 20000);
  const TempDir dir;
  const std::string text = dir.path() + "/g.txt";
  kin::sim::write_genotype_file(data, text);
  const std::vector<uint8_t> bytes = bed_codes_of(data);
  const kin::VariantMajorCodes codes{bytes.data(), data.individual_ct, data.marker_ct};
  std::vector<double> freqs(static_cast<std::size_t>(data.marker_ct));
  for (auto _ : state) {
    kin::OutputFile result;
    if (!result.open("/dev/null")) throw std::runtime_error("cannot write /dev/null");
    ks::PackedStore store(dir.path(), data.marker_ct);
    if (format == Format::kText) {
      kin::TextScanner genotypes(text);
      ks::allele_freq(data.individual_ct, data.marker_ct, genotypes, freqs, store);
    } else {
      ks::RecordSink sink(store);
      ks::read_bed(codes, data.ids, sink);
      sink.finish(freqs);
    }
    ks::write_pair_rows(store, freqs, ks::PairPass{ks::affinity_cpu_ct(), ks::EmKernel::kAuto, ks::EmMode::kClassic, {}, 0.0, nullptr, {}}, result);
    result.commit();
  }
}

// Re-encodes the simulator's VCF with htslib: mode "wz" bgzipped VCF, "wb" BCF.
void reencode(const std::string& from, const std::string& to, const char* mode) {
  htsFile* in = hts_open(from.c_str(), "r");
  bcf_hdr_t* header = bcf_hdr_read(in);
  htsFile* out = hts_open(to.c_str(), mode);
  if (bcf_hdr_write(out, header) != 0) throw std::runtime_error("cannot write " + to);
  bcf1_t* record = bcf_init();
  while (bcf_read(in, header, record) == 0) {
    if (bcf_write(out, header, record) != 0) throw std::runtime_error("cannot write " + to);
  }
  bcf_destroy(record);
  hts_close(out);
  bcf_hdr_destroy(header);
  hts_close(in);
}

class VcfFiles {
 public:
  VcfFiles() {
    kin::sim::write_vcf_file(simulate_sample(9, quick() ? 200 : 2000, quick() ? 500 : 5000), path("vcf"));
    reencode(path("vcf"), path("vcf_gz"), "wz");
    reencode(path("vcf"), path("bcf"), "wb");
  }
  std::string path(const std::string& format) const { return dir_.path() + "/g." + format; }

 private:
  TempDir dir_;
};

void BM_VcfRecords(benchmark::State& state, const char* format) {
  static const VcfFiles files;
  const auto thread_ct = static_cast<int32_t>(state.range(0));
  int64_t records = 0;
  for (auto _ : state) {
    kin::VcfReader reader(files.path(format), thread_ct);
    std::vector<uint8_t> site((reader.samples().size() + 3) / 4);
    while (reader.next(site)) ++records;
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_BedIntoStore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BedFileIntoStoreLayer)->Name("BedFileIntoStore/layer")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BedFileIntoStoreMapped)->Name("BedFileIntoStore/mapped")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LayerSites, all, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LayerSites, keep, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreWrites)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeRun, text, Format::kText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeRun, bed, Format::kBed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VcfRecords, vcf, "vcf")->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VcfRecords, vcf_gz, "vcf_gz")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VcfRecords, bcf, "bcf")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
