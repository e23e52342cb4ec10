// Logger behaviour, each case in a forked child so that it gets a fresh
// process-wide logger and its own environment.
#include "log/log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/excerpt.h"
#include "log/rate_limit.h"
#include "tests/support/child_stderr.h"

namespace {

// Runs `body` in a child with HALVEX_LOG=`filter` (unset when null) and
// returns what it wrote to standard error.
std::string stderr_of_child(const char* filter, const std::function<void()>& body) {
  // Each test below that expects output calls halvex::log::init() inside body, so whether a logger
  // exists in the child is decided by the body alone.
  return halvex::test_support::stderr_of_child(filter, body, halvex::test_support::Logger::LeaveToBody);
}

// One record per level, each with its own letter and number, so a filter's effect can be read off
// by searching for "] e 1" through "] t 5".
void emit_all_levels(const char* target) {
  HLOG_ERROR(target, "e {}", 1);
  HLOG_WARN(target, "w {}", 2);
  HLOG_INFO(target, "i {}", 3);
  HLOG_DEBUG(target, "d {}", 4);
  HLOG_TRACE(target, "t {}", 5);
}

// Counts overlapping matches, since each search resumes one byte after the previous hit: "aaa"
// holds "aa" twice.
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Setting HALVEX_LOG=trace writes nothing by itself; without init() no record reaches standard
// error at any level.
TEST(Log, SilentBeforeInstallation) {
  const std::string out = stderr_of_child("trace", [] { emit_all_levels("a::b"); });
  EXPECT_EQ(out, "");
}

TEST(Log, LineFormat) {
  const std::string out = stderr_of_child(nullptr, [] {
    halvex::log::init();
    HLOG_INFO("udp_base::udp_receiver", "Binding to {}", "0.0.0.0:5678");
    HLOG_ERROR("x", "two\nlines");
  });
  // regex_match must cover the whole output: a bracketed UTC timestamp to the second, the level
  // padded to five characters (hence two spaces after INFO), the target, then the message; the
  // newline inside the second message is followed by a four-space indent, and nothing else may be
  // written.
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  udp_base::udp_receiver\] Binding to 0\.0\.0\.0:5678\n)"
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ERROR x\] two\n    lines\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

struct FilterCase {
  const char* filter;
  const char* target;
  const char* expected_levels;  // letters of the records written, in order
};

class LogFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, WritesOnlyEnabledLevels) {
  const FilterCase c = GetParam();
  const std::string out = stderr_of_child(c.filter, [&] {
    halvex::log::init();
    emit_all_levels(c.target);
  });
  std::string levels;
  // l[2] is the level letter after "] ", and scanning in severity order makes a filter that passes
  // warn and above yield "ew".
  for (const char* l : {"] e 1", "] w 2", "] i 3", "] d 4", "] t 5"}) {
    if (out.find(l) != std::string::npos) levels += l[2];
  }
  EXPECT_EQ(levels, c.expected_levels) << out;
}

// With HALVEX_LOG unset the default passes error, warn and info; "off" passes nothing, and level
// names are read regardless of case, as "TRACE" shows.
INSTANTIATE_TEST_SUITE_P(Cases, LogFilter,
                         ::testing::Values(FilterCase{nullptr, "a::b", "ewi"}, FilterCase{"off", "a::b", ""},
                                           FilterCase{"warn", "a::b", "ew"}, FilterCase{"TRACE", "a::b", "ewidt"},
                                           // A target directive covers the targets below it; others keep Info.
                                           FilterCase{"a=debug", "a::b", "ewid"}, FilterCase{"a=debug", "z::b", "ewi"},
                                           // The most specific target wins, whatever the order.
                                           FilterCase{"a::b=error,a=trace", "a::b", "e"},
                                           FilterCase{"a=trace,a::b=error", "a::c", "ewidt"},
                                           // A bare target enables every level for it.
                                           FilterCase{"a::b", "a::b", "ewidt"},
                                           // A malformed directive is skipped, the rest still applies.
                                           FilterCase{"a=loud,warn", "a::b", "ew"}));

// Three malformed forms each print a warning at init(): an unknown level, more than one '/', and a
// regex after '/' that does not compile; only the start of the regex warning is fixed.
TEST(Log, MalformedDirectivesWarnOnStderr) {
  EXPECT_NE(
      stderr_of_child("a=loud", [] { halvex::log::init(); }).find("warning: invalid logging spec 'loud', ignoring it"),
      std::string::npos);
  EXPECT_NE(stderr_of_child("info/a/b", [] { halvex::log::init(); })
                .find("warning: invalid logging spec 'info/a/b' (too many '/'s), ignoring it"),
            std::string::npos);
  EXPECT_NE(stderr_of_child("info/(", [] { halvex::log::init(); }).find("warning: invalid regex filter - "),
            std::string::npos);
}

TEST(Log, RegexFilterOnMessageText) {
  // The part after '/' is searched for anywhere in the formatted message, so "keep" matches "keep
  // this" without having to match the whole text.
  const std::string out = stderr_of_child("info/keep", [] {
    halvex::log::init();
    HLOG_INFO("t", "keep this");
    HLOG_INFO("t", "drop this");
  });
  EXPECT_EQ(count(out, "keep this"), 1);
  EXPECT_EQ(count(out, "drop this"), 0);
}

TEST(Log, SecondInstallationFailsAndKeepsFirst) {
  const std::string out = stderr_of_child("warn", [] {
    // The filter is read at the first init(); setting HALVEX_LOG afterwards and calling init()
    // again returns false and leaves warn as the threshold, so the info record is dropped.
    EXPECT_TRUE(halvex::log::init());
    setenv("HALVEX_LOG", "trace", 1);
    if (halvex::log::init()) std::fprintf(stderr, "second init succeeded\n");
    HLOG_INFO("t", "info after second init");
    HLOG_WARN("t", "warn after second init");
  });
  EXPECT_EQ(count(out, "second init succeeded"), 0);
  EXPECT_EQ(count(out, "info after second init"), 0);
  EXPECT_EQ(count(out, "warn after second init"), 1);
}

TEST(Log, DisabledRecordIsNotFormatted) {
  // The body runs in a forked child, so the increment of formatted never reaches this process; the
  // child reports it through standard error instead, and the empty output shows that the argument
  // of the disabled debug record was not evaluated.
  int formatted = 0;
  const std::string out = stderr_of_child("warn", [&] {
    halvex::log::init();
    auto expensive = [&] {
      ++formatted;
      return 1;
    };
    HLOG_DEBUG("t", "{}", expensive());
    if (formatted != 0) std::fprintf(stderr, "formatted\n");
  });
  EXPECT_EQ(out, "");
}

}  // namespace

// The first `burst` occurrences of each interval pass, the rest are counted
// and reported once the interval is over, and what is left on release.
TEST(RateLimit, PassesABurstPerIntervalAndCountsTheRest) {
  using Clock = halvex::log::RateLimit::Clock;
  using std::chrono::milliseconds;
  struct Step {
    int at_ms;
    bool admitted;
  };
  // Burst 3 per 1000 ms: 0, 1 and 2 pass while 3, 500 and 999 are counted; 1000 opens a new
  // interval, 1000 to 1002 pass and 1003 is counted; 5000 opens another and passes.
  const Step steps[] = {{0, true},    {1, true},    {2, true},    {3, false},    {500, false}, {999, false},
                        {1000, true}, {1001, true}, {1002, true}, {1003, false}, {5000, true}};
  std::string failures;
  const std::string out = stderr_of_child(nullptr, [&] {
    halvex::log::init();
    const Clock::time_point start = Clock::now();
    halvex::log::RateLimit limit("t", "Failed to parse packet", 3, milliseconds(1000));
    for (const Step& s : steps) {
      // Mismatches go to standard error because the body runs in a separate process, where this
      // process cannot see its failures directly.
      if (limit.admit(start + milliseconds(s.at_ms)) != s.admitted) std::fprintf(stderr, "MISMATCH at %d\n", s.at_ms);
      if (s.admitted) HLOG_WARN("t", "Failed to parse packet: {}", s.at_ms);
    }
    for (int i = 0; i < 7; ++i) (void)limit.admit(start + milliseconds(5001));  // 2 pass, 5 are reported on release
  });
  EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << out;
  const char* suffix = " more \"Failed to parse packet\" warnings suppressed (at most 3 per 1000 ms are logged)";
  std::vector<std::string> messages;
  // Keeps the text after the first "] " of each line, dropping the timestamp, level and target;
  // lines without it are skipped.
  for (std::size_t pos = 0; pos < out.size();) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    const auto bracket = line.find("] ");
    if (bracket != std::string::npos) messages.push_back(line.substr(bracket + 2));
    pos = end + 1;
  }
  // Each report comes before the first record of the next interval, since the admit() that opens
  // the interval writes it; the last "5" appears when limit is destroyed at the end of the body,
  // and the two admissions at 5001 log nothing because only admit() is called.
  EXPECT_EQ(messages, (std::vector<std::string>{"Failed to parse packet: 0", "Failed to parse packet: 1",
                                                "Failed to parse packet: 2", std::string("3") + suffix,
                                                "Failed to parse packet: 1000", "Failed to parse packet: 1001",
                                                "Failed to parse packet: 1002", std::string("1") + suffix,
                                                "Failed to parse packet: 5000", std::string("5") + suffix}));
}

TEST(Excerpt, CutsLongInputWithAMarker) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The limit counts bytes: 64 bytes at a limit of 64 pass unchanged, while 10,000,000 bytes cut
  // at 8 leave 9,999,992, reported after the U+2026 ellipsis.
  const Case cases[] = {
      {"short", 64, "short"},
      {std::string(64, 'a'), 64, std::string(64, 'a')},
      {std::string(65, 'a'), 64, std::string(64, 'a') + "\u2026[1 more bytes]"},
      {std::string(10'000'000, '7'), 8, "77777777\u2026[9999992 more bytes]"},
      // A multi-byte character is never split: "é" is two bytes.
      {"abc\u00e9def", 4, "abc\u2026[5 more bytes]"},
      {"abc\u00e9def", 5, "abc\u00e9\u2026[3 more bytes]"},
  };
  for (const Case& c : cases) EXPECT_EQ(halvex::excerpt(c.text, c.limit), c.expected);
}
