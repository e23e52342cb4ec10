// Captures what the process-wide logger writes to standard error while a
// test runs, and splits it into "LEVEL message" lines of one target.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/log.h"

namespace halvex::testing {

// Installs the logger once for the whole test program (Info and above,
// no colour).
inline void install_logger_once() {
  static const bool installed = [] {
    setenv("HALVEX_LOG_STYLE", "never", 1);
    unsetenv("HALVEX_LOG");
    return halvex::log::init();
  }();
  (void)installed;
}

class StderrCapture {
 public:
  StderrCapture() {
    install_logger_once();
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far; capture goes on.
  std::string text() const {
    std::fflush(stderr);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

  // The records of `target`, each as "LEVEL message" (level without padding).
  std::vector<std::string> records(const std::string& target) const {
    std::vector<std::string> out;
    const std::string all = text();
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(pos, end - pos);
      pos = end + 1;
      // "[2024-01-01T00:00:00Z INFO  target] message"
      const auto close = line.find("] ");
      if (line.empty() || line[0] != '[' || close == std::string::npos) continue;
      const std::string head = line.substr(1, close - 1);
      const auto level_at = head.find(' ');
      if (level_at == std::string::npos) continue;
      const std::string rest = head.substr(level_at + 1);
      const std::string level = rest.substr(0, 5);
      const std::string line_target = rest.substr(5);
      const auto first = line_target.find_first_not_of(' ');
      if (first == std::string::npos || line_target.substr(first) != target) continue;
      std::string trimmed_level = level.substr(0, level.find_last_not_of(' ') + 1);
      out.push_back(trimmed_level + " " + line.substr(close + 2));
    }
    return out;
  }

  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace halvex::testing
