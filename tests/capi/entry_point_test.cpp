// The fence every C entry point runs its body in: whatever the body throws
// becomes the failure value, with the log line its report asks for.
#include "capi/entry_point.h"

#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/receiver/log_capture.h"

namespace halvex::capi {
namespace {

// Log target the fenced calls report under; capture.records(kTarget) reads back only the lines
// logged with it.
constexpr const char* kTarget = "halvex_test::entry_point";

// Thrown to show the fence also stops a value that is no std::exception, logging nothing for it.
struct NotAnException {};

struct FenceCase {
  const char* name;
  void (*body)();
  const char* logged;  // null: nothing is logged
};

TEST(EntryPoint, WhatABodyThrowsBecomesTheFailureValueAndItsLogLine) {
  const FenceCase cases[] = {
      {"allocation failure", [] { throw std::bad_alloc(); }, "ERROR halvex_test_call: out of memory"},
      {"standard exception", [] { throw std::runtime_error("disk on fire"); }, "ERROR halvex_test_call: disk on fire"},
      {"anything else", [] { throw NotAnException{}; }, nullptr},
  };
  for (const FenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StderrCapture capture;
    // Each body always throws, so the logged fence returns its failure value and logs ERROR, the
    // call name and the exception text, or out of memory for std::bad_alloc.
    EXPECT_EQ(fenced_logged({kTarget, "halvex_test_call"}, -7,
                            [&]() -> int {
                              c.body();
                              return 1;
                            }),
              -7);
    // The unlogged fence returns its failure value the same way but adds no line.
    EXPECT_EQ(fenced(-3,
                     [&]() -> int {
                       c.body();
                       return 1;
                     }),
              -3);
    bool reached_end = false;
    // This overload takes no failure value and returns nothing; reached_end shows the throw cut
    // the body short.
    fenced_logged({kTarget, "halvex_test_call"}, [&] {
      c.body();
      reached_end = true;
    });
    EXPECT_FALSE(reached_end);
    const auto records = capture.records(kTarget);
    if (c.logged == nullptr) {
      EXPECT_TRUE(records.empty());
    } else {
      // Once per logged call; the silent fence logs nothing.
      EXPECT_EQ(records, (std::vector<std::string>{c.logged, c.logged}));
    }
  }
}

TEST(EntryPoint, ABodyThatReturnsPassesItsValueThroughAtTheReportsLevel) {
  testing::StderrCapture capture;
  // The report's level sets the line's prefix, and its text comes before the exception's message.
  const Report warn{kTarget, "halvex_test_copy: serialize failed", log::Level::Warn};
  // A value returned without throwing passes through and logs nothing, so the one captured line
  // comes from the throwing call.
  EXPECT_EQ(fenced_logged(warn, -1, [] { return 42; }), 42);
  EXPECT_EQ(fenced_logged(warn, -1, []() -> int { throw std::runtime_error("too big"); }), -1);
  EXPECT_EQ(capture.records(kTarget), (std::vector<std::string>{"WARN halvex_test_copy: serialize failed: too big"}));
}

TEST(EntryPoint, TextArgumentsMustBePresentAndUtf8) {
  // A text argument needs a non-null pointer to valid UTF-8 and yields a view of it; text_copy
  // applies the same test and returns an owned string, empty included.
  EXPECT_FALSE(text_argument(nullptr).has_value());
  EXPECT_FALSE(text_argument("caf\xc3").has_value());  // cut inside a character
  EXPECT_EQ(text_argument("caf\xc3\xa9"), std::optional<std::string_view>("caf\xc3\xa9"));
  EXPECT_EQ(text_copy(""), std::optional<std::string>(""));
  EXPECT_FALSE(text_copy("\xff").has_value());
}

}  // namespace
}  // namespace halvex::capi
