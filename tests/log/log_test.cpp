// Logger behaviour, each case in a forked child so that it gets a fresh
// process-wide logger and its own environment.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "log/log.h"
#include "tests/support/child_stderr.h"

namespace {

// Runs `body` in a child with HALVEX_LOG=`filter` (unset when null) and
// returns what it wrote to standard error.
std::string stderr_of_child(const char* filter, const std::function<void()>& body) {
  return halvex::test_support::stderr_of_child(filter, body, halvex::test_support::Logger::LeaveToBody);
}

void emit_all_levels(const char* target) {
  HLOG_ERROR(target, "e {}", 1);
  HLOG_WARN(target, "w {}", 2);
  HLOG_INFO(target, "i {}", 3);
  HLOG_DEBUG(target, "d {}", 4);
  HLOG_TRACE(target, "t {}", 5);
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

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
  for (const char* l : {"] e 1", "] w 2", "] i 3", "] d 4", "] t 5"}) {
    if (out.find(l) != std::string::npos) levels += l[2];
  }
  EXPECT_EQ(levels, c.expected_levels) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilter,
    ::testing::Values(FilterCase{nullptr, "a::b", "ewi"}, FilterCase{"off", "a::b", ""},
                      FilterCase{"warn", "a::b", "ew"}, FilterCase{"TRACE", "a::b", "ewidt"},
                      // A target directive covers the targets below it; others keep Info.
                      FilterCase{"a=debug", "a::b", "ewid"}, FilterCase{"a=debug", "z::b", "ewi"},
                      // The most specific target wins, whatever the order.
                      FilterCase{"a::b=error,a=trace", "a::b", "e"}, FilterCase{"a=trace,a::b=error", "a::c", "ewidt"},
                      // A bare target enables every level for it.
                      FilterCase{"a::b", "a::b", "ewidt"},
                      // A malformed directive is skipped, the rest still applies.
                      FilterCase{"a=loud,warn", "a::b", "ew"}));

TEST(Log, MalformedDirectivesWarnOnStderr) {
  EXPECT_NE(stderr_of_child("a=loud", [] { halvex::log::init(); })
                .find("warning: invalid logging spec 'loud', ignoring it"),
            std::string::npos);
  EXPECT_NE(stderr_of_child("info/a/b", [] { halvex::log::init(); })
                .find("warning: invalid logging spec 'info/a/b' (too many '/'s), ignoring it"),
            std::string::npos);
  EXPECT_NE(stderr_of_child("info/(", [] { halvex::log::init(); }).find("warning: invalid regex filter - "),
            std::string::npos);
}

TEST(Log, RegexFilterOnMessageText) {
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
