// Option parsing shared by the tools: "--name value" pairs, -h/--help, and
// the tool's usage line printed with the cause of any error (exit status 2).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace tool_options {

// What a tool is called and the options it takes, for its usage line.
struct Usage {
  const char* tool;
  const char* synopsis;  // e.g. "[--duration S] [--log FILE]"

  [[noreturn]] void fail(const std::string& message) const {
    if (!message.empty()) std::fprintf(stderr, "%s: %s\n", tool, message.c_str());
    std::fprintf(stderr, "usage: %s %s\n", tool, synopsis);
    std::exit(2);
  }
};

// The number that is the whole of `text`, if it is one.
inline std::optional<double> number(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  return value;
}

// Hands each "--name value" pair to `take`, which returns false for an
// unknown option or a bad value.
inline void parse(int argc, char** argv, const Usage& usage,
                  const std::function<bool(const std::string& option, const std::string& value)>& take) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-h" || option == "--help") usage.fail("");
    if (i + 1 >= argc) usage.fail("missing value for " + option);
    const std::string value = argv[++i];
    if (!take(option, value)) usage.fail("bad option or value: " + option + " " + value);
  }
}

}  // namespace tool_options
