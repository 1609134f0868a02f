#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "kinadj/kinship_reader.hpp"
#include "kinadj/wide_table.hpp"
#include "tests/kinadj/test_data.hpp"
#include "tests/support/test_support.hpp"

namespace {

using kin::test::ScratchDir;

std::string real_text(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// The rows of every SNP with this kinship, as the classic result writes them.
std::string rows_of(const std::vector<std::int32_t>& statuses, const kin::kinadj::Kinship& kinship,
                    const std::vector<std::vector<std::uint8_t>>& snps) {
  kin::kinadj::AssociationTests tests(statuses, kinship);
  std::string out;
  for (const auto& genotypes : snps) kin::kinadj::append_classic_lines(tests.test(genotypes), out);
  return out;
}

kin::kinadj::Kinship dense(kin::kinadj::KinshipMatrix matrix) {
  kin::kinadj::Kinship kinship;
  kinship.matrix = std::move(matrix);
  return kinship;
}

// Thirty individuals with FIDs and IIDs of their own, a few relative pairs
// among them, random statuses and SNPs with every missing rate.
class KinshipInputs : public testing::Test {
 protected:
  static constexpr std::int32_t kSize = 30;

  KinshipInputs() : random_(kSize, 64, 5) {
    for (std::int32_t idx = 0; idx < kSize; ++idx) {
      samples_.fid.push_back("fam" + std::to_string(idx / 3));
      samples_.iid.push_back("ind" + std::to_string(idx));
    }
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    values_.assign(kSize * kSize, 0.0);
    for (std::int32_t idx = 0; idx < kSize; ++idx) at(idx, idx) = 1.0 + 0.1 * unit(rng);
    std::uniform_int_distribution<std::int32_t> pick(0, kSize - 1);
    for (int pair_idx = 0; pair_idx < 25; ++pair_idx) {
      std::int32_t first = pick(rng), second = pick(rng);
      if (first == second) continue;
      at(first, second) = at(second, first) = 0.6 * unit(rng) - 0.05;
    }
  }

  double& at(std::int32_t row, std::int32_t col) {
    return values_[static_cast<std::size_t>(row * kSize + col)];
  }

  std::string reference_rows(const std::vector<double>& values) {
    // The identity's rows differ: the relatives matter at these SNPs.
    std::vector<double> identity(values.size(), 0.0);
    for (std::size_t idx = 0; idx < identity.size(); idx += kSize + 1) identity[idx] = 1.0;
    EXPECT_NE(
        rows_of(random_.statuses, dense(kin::test::make_matrix(kSize, identity)), random_.snps),
        rows_of(random_.statuses, dense(kin::test::make_matrix(kSize, values)), random_.snps));
    return rows_of(random_.statuses, dense(kin::test::make_matrix(kSize, values)), random_.snps);
  }

  std::string rows_from(const std::string& path) {
    return rows_of(random_.statuses, kin::kinadj::read_kinship(path, samples_), random_.snps);
  }

  std::vector<double> float_values() const {
    std::vector<double> rounded;
    for (double value : values_) rounded.push_back(static_cast<float>(value));
    return rounded;
  }

  // The GRM's own order: the samples reversed, an extra individual in third
  // place.
  std::vector<std::int32_t> grm_order() const {
    std::vector<std::int32_t> order;
    for (std::int32_t idx = kSize - 1; idx >= 0; --idx) order.push_back(idx);
    order.insert(order.begin() + 2, -1);
    return order;
  }

  std::string grm_id_text() const {
    std::string text;
    for (std::int32_t idx : grm_order())
      text += idx < 0 ? "famX\tind7\n"  // an IID of the genotypes in another family
                      : samples_.fid[static_cast<std::size_t>(idx)] + '\t' +
                            samples_.iid[static_cast<std::size_t>(idx)] + '\n';
    return text;
  }

  double grm_entry(std::int32_t first, std::int32_t second) {
    if (first < 0 || second < 0) return 0.77;
    return at(first, second);
  }

  ScratchDir dir_;
  kin::test::RandomCase random_;
  kin::kinadj::SampleIds samples_;
  std::vector<double> values_;
};

TEST_F(KinshipInputs, TextMatrixInSampleOrder) {
  std::string text;
  for (std::int32_t row = 0; row < kSize; ++row)
    for (std::int32_t col = 0; col < kSize; ++col)
      text += real_text(at(row, col)) + (col + 1 < kSize ? " " : "\n");
  std::string path = dir_.write("kinship.txt", text);
  EXPECT_EQ(kin::kinadj::read_kinship(path, samples_).format,
            kin::kinadj::KinshipFormat::kTextMatrix);
  EXPECT_EQ(rows_from(path), reference_rows(values_));
}

TEST_F(KinshipInputs, PairListInAnyOrderWithExtraIndividuals) {
  // A header, pairs in both orders (one of them twice), zeros, a diagonal
  // left at 1 for individual 0, and pairs with someone not genotyped.
  at(0, 0) = 1.0;
  std::vector<std::string> lines;
  for (std::int32_t row = 0; row < kSize; ++row)
    for (std::int32_t col = row; col < kSize; ++col) {
      if (row == 0 && col == 0) continue;
      if (row != col && at(row, col) == 0.0 && (row + col) % 7 != 0) continue;
      bool swap = (row + col) % 2 == 1;
      std::string first = samples_.iid[static_cast<std::size_t>(swap ? col : row)];
      std::string second = samples_.iid[static_cast<std::size_t>(swap ? row : col)];
      lines.push_back(first + '\t' + second + '\t' + real_text(at(row, col)) + '\n');
      if (row + 1 == col)
        lines.push_back(second + ' ' + first + ' ' + real_text(at(row, col)) + '\n');
    }
  lines.push_back("ind3 outsider 0.5\n");
  lines.push_back("outsider outsider 1.2\n");
  std::shuffle(lines.begin(), lines.end(), std::mt19937(3));
  std::string text = "ID1 ID2 KINSHIP\n";
  for (const std::string& line : lines) text += line;
  std::string path = dir_.write("pairs.txt", text);
  kin::kinadj::Kinship kinship = kin::kinadj::read_kinship(path, samples_);
  EXPECT_EQ(kinship.format, kin::kinadj::KinshipFormat::kPairList);
  EXPECT_TRUE(std::holds_alternative<kin::kinadj::SparseKinship>(kinship.matrix));
  EXPECT_EQ(rows_from(path), reference_rows(values_));
}

TEST_F(KinshipInputs, KinstateResultAsTwicePhiAndOnePlusMeanF) {
  // Every pair in kinstate's order: unrelated pairs (phi 0), related ones
  // with all nine states, and pairs with an individual not genotyped.
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::string> ids = samples_.iid;
  ids.insert(ids.begin() + 5, "outsider");
  std::string text = "ID1 ID2 d1 d2 d3 d4 d5 d6 d7 d8 d9\n";
  std::vector<double> expected(values_.size(), 0.0);
  std::vector<double> f_sum(kSize, 0.0);
  std::vector<int> f_ct(kSize, 0);
  constexpr std::size_t kOutside = SIZE_MAX;
  auto sample_of = [&](std::size_t pos) { return pos == 5 ? kOutside : pos < 5 ? pos : pos - 1; };
  constexpr auto kN = static_cast<std::size_t>(kSize);
  for (std::size_t first = 0; first < ids.size(); ++first)
    for (std::size_t second = first + 1; second < ids.size(); ++second) {
      double d[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1};
      if (unit(rng) < 0.2) {
        double total = 0.0;
        for (double& state : d) total += state = unit(rng);
        // Six decimals as kinstate writes them; the parsed values are what
        // the matrix is formed from.
        for (double& state : d) {
          char six[16];
          std::snprintf(six, sizeof six, "%f", state / total);
          state = std::strtod(six, nullptr);
        }
      }
      text += ids[first] + ' ' + ids[second];
      for (double state : d) {
        char six[16];
        std::snprintf(six, sizeof six, " %f", state);
        text += six;
      }
      text += '\n';
      std::size_t row = sample_of(first), col = sample_of(second);
      if (row != kOutside) f_sum[row] += d[0] + d[1] + d[2] + d[3], ++f_ct[row];
      if (col != kOutside) f_sum[col] += d[0] + d[1] + d[4] + d[5], ++f_ct[col];
      if (row != kOutside && col != kOutside)
        expected[row * kN + col] = expected[col * kN + row] =
            2.0 * (d[0] + 0.5 * (d[2] + d[4] + d[6]) + 0.25 * d[7]);
    }
  for (std::size_t idx = 0; idx < kN; ++idx)
    expected[idx * kN + idx] = 1.0 + f_sum[idx] / f_ct[idx];
  std::string path = dir_.write("result.txt", text);
  EXPECT_EQ(kin::kinadj::read_kinship(path, samples_).format,
            kin::kinadj::KinshipFormat::kKinstateTable);
  EXPECT_EQ(rows_from(path), reference_rows(expected));
}

TEST_F(KinshipInputs, GctaBinaryGrmByPrefixOrFileName) {
  std::vector<std::int32_t> order = grm_order();
  std::string bin;
  for (std::size_t row = 0; row < order.size(); ++row)
    for (std::size_t col = 0; col <= row; ++col) {
      auto value = static_cast<float>(grm_entry(order[row], order[col]));
      char bytes[4];
      std::memcpy(bytes, &value, 4);
      bin.append(bytes, 4);
    }
  dir_.write("study.grm.bin", bin);
  dir_.write("study.grm.id", grm_id_text());
  std::string expected = reference_rows(float_values());
  for (const char* name : {"study", "study.grm.bin"}) {
    EXPECT_EQ(kin::kinadj::read_kinship(dir_.file(name), samples_).format,
              kin::kinadj::KinshipFormat::kGrmBinary);
    EXPECT_EQ(rows_from(dir_.file(name)), expected) << name;
  }
}

TEST_F(KinshipInputs, GctaTextGrm) {
  std::vector<std::int32_t> order = grm_order();
  std::string text;
  for (std::size_t row = 0; row < order.size(); ++row)
    for (std::size_t col = 0; col <= row; ++col) {
      char line[96];
      std::snprintf(line, sizeof line, "%zu\t%zu\t1000\t%.9g\n", row + 1, col + 1,
                    static_cast<float>(grm_entry(order[row], order[col])));
      text += line;
    }
  gzFile file = gzopen(dir_.file("study.grm.gz").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(gzwrite(file, text.data(), static_cast<unsigned>(text.size())),
            static_cast<int>(text.size()));
  gzclose(file);
  dir_.write("study.grm.id", grm_id_text());
  EXPECT_EQ(kin::kinadj::read_kinship(dir_.file("study"), samples_).format,
            kin::kinadj::KinshipFormat::kGrmText);
  EXPECT_EQ(rows_from(dir_.file("study.grm.gz")), reference_rows(float_values()));
}

// GCTA's layout written byte by byte: the lower triangle with the diagonal,
// row by row, float32 little-endian.
// The lower triangle copied above the diagonal tile by tile, at sizes on
// both sides of the 64-entry tiles.
TEST(GrmBinary, MirrorOfTheLowerTriangleFillsTheUpperOne) {
  for (const std::int32_t size : {1, 63, 64, 65, 150}) {
    kin::kinadj::KinshipMatrix32 matrix(size);
    for (std::int32_t row = 0; row < size; ++row)
      for (std::int32_t col = 0; col < size; ++col)
        matrix.row(static_cast<std::size_t>(row))[static_cast<std::size_t>(col)] =
            col <= row ? static_cast<float>(row * 1000 + col) : -1.0f;
    kin::kinadj::mirror_lower_triangle(matrix);
    for (std::int32_t row = 0; row < size; ++row)
      for (std::int32_t col = 0; col < size; ++col)
        ASSERT_EQ(matrix.at(static_cast<std::size_t>(row), static_cast<std::size_t>(col)),
                  static_cast<float>(std::max(row, col) * 1000 + std::min(row, col)))
            << size << ": " << row << " " << col;
  }
}

TEST(GrmBinary, ReadsTheDocumentedLayout) {
  ScratchDir dir;
  const unsigned char kBytes[] = {
      0x00, 0x00, 0x80, 0x3f,                          // (1,1) 1.0
      0x00, 0x00, 0x00, 0x3f, 0xcd, 0xcc, 0x8c, 0x3f,  // (2,1) 0.5, (2,2) 1.1
      0x00, 0x00, 0x80, 0x3e, 0x00, 0x00, 0x00, 0x3e,  // (3,1) 0.25, (3,2) 0.125,
      0x66, 0x66, 0x66, 0x3f};                         // (3,3) 0.9
  dir.write("g.grm.bin", std::string(reinterpret_cast<const char*>(kBytes), sizeof kBytes));
  dir.write("g.grm.id", "F1\tA\nF1\tB\nF2\tC\n");
  kin::kinadj::SampleIds samples{{"F2", "F1"}, {"C", "A"}};
  kin::kinadj::KinshipMatrix matrix = kin::kinadj::read_grm_binary(dir.file("g"), samples);
  EXPECT_EQ(matrix.at(0, 0), static_cast<double>(0.9f));
  EXPECT_EQ(matrix.at(1, 1), 1.0);
  EXPECT_EQ(matrix.at(0, 1), 0.25);
  EXPECT_EQ(matrix.at(1, 0), 0.25);
}

TEST(KinshipById, RepeatedIidsAreNamedAsFidIid) {
  // IID 1 in two families: its individuals are F1_1 and F2_1, as kinstate
  // names them; the unique IID 2 is found either way.
  ScratchDir dir;
  kin::kinadj::SampleIds samples{{"F1", "F2", "F2"}, {"1", "1", "2"}};
  std::string path = dir.write("k.txt", "F1_1 F2_1 0.5\nF2_1 2 0.25\nF2_2 F2_2 1.5\n");
  auto kinship =
      std::get<kin::kinadj::SparseKinship>(kin::kinadj::read_kinship(path, samples).matrix);
  EXPECT_EQ(kinship.partners(0).size(), 1u);
  EXPECT_EQ(kinship.values(1)[0], 0.5);
  EXPECT_EQ(kinship.values(1)[1], 0.25);
  EXPECT_EQ(kinship.diagonal(2), 1.5);
  std::string bare = dir.write("bare.txt", "1 2 0.5\n");
  EXPECT_THROW(kin::kinadj::read_kinship(bare, samples), kin::Error);
}

struct BadKinship {
  const char* name;
  const char* file_name;
  std::string text;
  std::string message;
};

void PrintTo(const BadKinship& c, std::ostream* os) { *os << c.name; }

class KinshipInputErrors : public testing::TestWithParam<BadKinship> {};

TEST_P(KinshipInputErrors, NameWhatIsWrong) {
  const BadKinship& c = GetParam();
  ScratchDir dir;
  dir.write("g.grm.id", "F\tA\nF\tB\n");
  std::string path = dir.write(c.file_name, c.text);
  kin::kinadj::SampleIds samples{{"F", "F", "F"}, {"A", "B", "C"}};
  try {
    kin::kinadj::read_kinship(path, samples);
    FAIL() << "no error";
  } catch (const kin::Error& error) {
    EXPECT_EQ(error.message(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KinshipInputErrors,
    testing::Values(
        // A pair list may leave individuals out (they are unrelated), but not
        // every one of them.
        BadKinship{"PairListNamesNoIndividual", "k.txt", "X Y 0.5\nX X 1\n",
                   "names none of the 3 individuals of the genotypes (the first is FID \"F\" IID \"A\"); its "
                   "identifiers are matched to the IIDs, or to FID_IID"},
        BadKinship{"PairTwiceWithTwoValues", "k.txt", "A B 0.5\nC A 0\nB A 0.25\n",
                   "the pair \"A\", \"B\" is given twice, with 0.5 and 0.25"},
        BadKinship{"PairListValueNotANumber", "k.txt", "A B 0.5\nC A x\n",
                   "row 2, VALUE: expected a number, found \"x\""},
        BadKinship{"KinstateTableShortRow", "r.txt",
                   "ID1 ID2 d1 d2 d3 d4 d5 d6 d7 d8 d9\nA B 0 0 0 0 0 0 0 0 1\nA C 0 0 0\n",
                   "row 2 ends after 5 of its 11 fields at the end of the file"},
        BadKinship{"GrmIdLacksAnIndividual", "g.grm.bin", std::string(12, '\0'),
                   "individual 3 of the genotypes (FID \"F\" IID \"C\") is not in the kinship"},
        BadKinship{"TextMatrixShort", "m.txt", "1 0 0\n0 1 0\n",
                   "expected 9 numbers (3 rows of 3), found 6"}));

TEST(GrmBinary, SizeMustMatchTheIdentifiers) {
  ScratchDir dir;
  dir.write("g.grm.id", "F\tA\nF\tB\n");
  dir.write("g.grm.bin", std::string(8, '\0'));
  kin::kinadj::SampleIds samples{{"F", "F"}, {"A", "B"}};
  try {
    kin::kinadj::read_kinship(dir.file("g"), samples);
    FAIL() << "no error";
  } catch (const kin::Error& error) {
    EXPECT_EQ(error.file(), dir.file("g.grm.bin"));
    EXPECT_NE(error.message().find("expected 12 bytes"), std::string::npos) << error.message();
  }
}

// A pipe would lose what the format's look at its first line took from it:
// refused, without opening it (no writer is needed).
TEST(KinshipPipe, IsRefusedWithTheReason) {
  ScratchDir dir;
  const std::string fifo = dir.file("k.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  kin::kinadj::SampleIds samples{{"F", "F"}, {"A", "B"}};
  try {
    kin::kinadj::read_kinship(fifo, samples);
    FAIL() << "no error";
  } catch (const kin::Error& error) {
    EXPECT_EQ(error.file(), fifo);
    EXPECT_EQ(error.message(),
              "expected a regular file, found a pipe or a device; the kinship is read twice (once to tell its "
              "format), so write it to a file first");
  }
}

}  // namespace
