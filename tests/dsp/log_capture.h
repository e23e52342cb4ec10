// Runs a body in a forked child with the process-wide logger installed and
// returns what it wrote to standard error (each child gets a fresh logger).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "log/log.h"
#include "tests/support/child_stderr.h"

namespace halvex::testing_support {

inline std::string stderr_of_logged_child(const char* filter, const std::function<void()>& body) {
  return halvex::test_support::stderr_of_child(filter, body);
}

// The records of a log text without their time stamps: "LEVEL target] message".
inline std::vector<std::string> log_records(const std::string& text) {
  std::vector<std::string> records;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    const std::size_t z = line.find("Z ");
    records.push_back(z == std::string::npos ? line : line.substr(z + 2));
    pos = end + 1;
  }
  return records;
}

}  // namespace halvex::testing_support
