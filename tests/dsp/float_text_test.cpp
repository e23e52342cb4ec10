// The float literal grammar of the calibration files.
#include "peltra/dsp/float_text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace halvex::peltra {
namespace {

// Each literal must parse and then compare exactly equal to its float. NaN never compares equal,
// so the NaN spellings are checked after the loop with isnan instead.
TEST(ParseF32, AcceptedLiterals) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* text;
    float value;
  } cases[] = {
      {"1.5", 1.5f},
      {"-2", -2.0f},
      {"+3", 3.0f},
      {".5", 0.5f},
      {"5.", 5.0f},
      {"-.25", -0.25f},
      {"1e3", 1000.0f},
      {"1E-3", 0.001f},
      {"2.5e+2", 250.0f},
      {"0.1", 0.1f},
      {"007", 7.0f},
      {"16777217", 16777216.0f},  // ties to even
      {"1.00000000000000000000000000000001", 1.0f},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"1e39", inf},
      {"-1e39", -inf},
      {"1e-40", 1e-40f},  // subnormal
      {"1e-50", 0.0f},
      {"0e999999999999", 0.0f},
      {"inf", inf},
      {"-Infinity", -inf},
      {"INF", inf},
      {"+inFinity", inf},
  };
  for (const auto& c : cases) {
    const Result<float> r = parse_f32(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.value) << c.text;
  }
  // -1e-50 underflows to zero, and EXPECT_EQ treats -0 and +0 as equal, so the sign is checked
  // with signbit.
  EXPECT_TRUE(std::signbit(*parse_f32("-1e-50")));
  EXPECT_TRUE(std::isnan(*parse_f32("NaN")));
  EXPECT_TRUE(std::isnan(*parse_f32("-nan")));
}

TEST(ParseF32, RejectedLiterals) {
  // The empty string gets its own message, separate from the one that every other rejected literal
  // shares.
  EXPECT_EQ(parse_f32("").error().message(), "cannot parse float from empty string");
  for (const char* text : {"-",     "+",    ".",      "e5",      "1e", "1e+", "1.5f", " 1",    "1 ",  "1,5",
                           "0x1p3", "0x10", "nan(1)", "infinit", "in", "--1", "1..2", "1e5.5", "abc", "\xd9\xa1"}) {
    // Leading and trailing spaces are rejected here, so parse_f32 does no trimming and callers
    // must run trim_whitespace first.
    const Result<float> r = parse_f32(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), "invalid float literal") << text;
  }
}

TEST(TrimWhitespace, AsciiAndUnicodeSpaces) {
  EXPECT_EQ(trim_whitespace(" \t1.5\r\n"), "1.5");
  EXPECT_EQ(trim_whitespace("\xc2\xa0"
                            "2\xe3\x80\x80"),
            "2");  // no-break space, ideographic space
  // Only the ends are trimmed: inner spaces stay, and input made only of spaces becomes empty.
  EXPECT_EQ(trim_whitespace("a b"), "a b");
  EXPECT_EQ(trim_whitespace("   "), "");
  EXPECT_EQ(trim_whitespace(""), "");
  EXPECT_EQ(trim_whitespace("\xc3\xa9"), "\xc3\xa9");  // a letter, not a space
}

}  // namespace
}  // namespace halvex::peltra
