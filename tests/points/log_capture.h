// Runs a piece of code in a forked child with the library's logger installed
// and returns what it wrote to standard error, so tests can check log records
// without touching the process-wide logger of the test runner.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "log/log.h"
#include "tests/support/child_stderr.h"

namespace halvex::points::testing {

inline std::string logged_by(const std::function<void()>& body, const char* filter = "info") {
  return halvex::test_support::stderr_of_child(filter, body);
}

inline int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace halvex::points::testing
