#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "common/error.hpp"
#include "common/parse.hpp"

namespace {

TEST(ParseInt32, AcceptsWholeSignedDecimalsInRange) {
  struct Case {
    const char* text;
    std::optional<int32_t> want;
  };
  const Case cases[] = {
      {"0", 0},           {"2", 2},
      {"-1", -1},         {"+7", 7},
      {"007", 7},         {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt}, {"+-1", std::nullopt},
      {"1.0", std::nullopt}, {"1e3", std::nullopt},
      {"12a", std::nullopt}, {"0x10", std::nullopt},
      {" 1", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kin::parse_int32(c.text), c.want) << '"' << c.text << '"';
}

TEST(ParseDouble, AgreesWithStrtodOnWhatItAccepts) {
  for (const char* text : {"0", "0.5", "-0.25", "+1", "1e-3", "1E+3", ".5", "5.", "-.5e1", "0x1.8p1",
                           "-0X10", "inf", "-INF", "Infinity", "nan", "NaN", "nan(123)", "1e400",
                           "-1e400", "1e-400", "4.9e-324", "123456789012345678901234567890"}) {
    auto got = kin::parse_double(text);
    ASSERT_TRUE(got.has_value()) << text;
    double want = std::strtod(text, nullptr);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(*got)) << text;
      EXPECT_EQ(std::signbit(*got), std::signbit(want)) << text;
    } else {
      EXPECT_EQ(*got, want) << text;
      EXPECT_EQ(std::signbit(*got), std::signbit(want)) << text;
    }
  }
}

TEST(ParseDouble, RejectsTextThatIsNotWhollyANumber) {
  for (const char* text : {"", "+", "-", "e5", "1e", "1.2.3", "0.5x", "--1", "+-1", "0x", "0x-1",
                           "in", "nanx", "1,5", "abc"}) {
    EXPECT_FALSE(kin::parse_double(text).has_value()) << '"' << text << '"';
  }
}

TEST(ParseCountArgument, AcceptsWholeDecimalNumbersFromTheMinimumOnly) {
  EXPECT_EQ(kin::parse_count_argument("#individuals", "0", 0), 0);
  EXPECT_EQ(kin::parse_count_argument("#individuals", "+12", 0), 12);
  EXPECT_EQ(kin::parse_count_argument("#markers", "-3", INT32_MIN), -3);
  for (const char* bad : {"", "abc", "12x", " 12", "1e3", "2147483648", "-1"}) {
    try {
      kin::parse_count_argument("#individuals", bad, 0);
      ADD_FAILURE() << bad;
    } catch (const kin::Error& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("#individuals: expected a whole decimal number from 0 to 2147483647, found \"") + bad + "\"");
    }
  }
}

TEST(QuoteToken, ShortensAndMasksControlCharacters) {
  EXPECT_EQ(kin::quote_token("abc"), "\"abc\"");
  EXPECT_EQ(kin::quote_token(std::string("a\tb")), "\"a?b\"");
  EXPECT_EQ(kin::quote_token(std::string(50, 'x')), "\"" + std::string(40, 'x') + "...\"");
}

}  // namespace
