// The one UTF-8 check: every text the library takes in (decoded messages,
// configuration and calibration files, C arguments) is held to the strict
// rules, so one table covers the forms a lenient decoder lets through.
#include "core/utf8.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  std::string text;
  std::optional<std::string> error;  // none: valid
};

TEST(Utf8, WellFormedSequencesOnly) {
  const std::string ascii16 = "0123456789abcdef";  // two words of the ASCII fast path
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"ASCII", ascii16 + "xyz", std::nullopt},
      {"every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"edges of the ranges", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       std::nullopt},
      {"stray continuation byte after a full word", ascii16 + "\x80",
       "invalid utf-8 sequence of 1 bytes from index 16"},
      {"overlong two bytes", "a\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"overlong three bytes", "\xE0\x9F\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "ab\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"lead byte F5", "\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"third byte not a continuation",
       "\xE2\x82"
       "A",
       "invalid utf-8 sequence of 2 bytes from index 0"},
      {"fourth byte not a continuation",
       "x\xF0\x9F\x98"
       "A",
       "invalid utf-8 sequence of 3 bytes from index 1"},
      {"cut short at the end", ascii16 + "\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 16"},
      {"Latin-1, not UTF-8", "caf\xE9", "incomplete utf-8 byte sequence from index 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(halvex::utf8_error(c.text), c.error);
    EXPECT_EQ(halvex::is_valid_utf8(c.text), !c.error.has_value());
  }
}

TEST(Utf8, LossyCopyReplacesOnlyWhatIsInvalid) {
  EXPECT_EQ(halvex::to_utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(halvex::to_utf8_lossy("a\xFF"
                                  "b\xED\xA0\x80"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
