// Option parsing shared by the tools: "--name value" pairs looked up in a
// table of options, -h/--help, and the tool's usage line printed with the
// cause of any error (exit status 2).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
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

// How an option stores its value; false when the value is not acceptable.
using Take = std::function<bool(const std::string& value)>;

// The number that is the whole of `text`, if it is one.
inline std::optional<double> number(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  return value;
}

// A number above zero.
inline Take positive(double& out) {
  return [&out](const std::string& value) {
    const std::optional<double> n = number(value);
    if (!n || !(*n > 0)) return false;
    out = *n;
    return true;
  };
}

// A count: a number of zero or more, its fraction dropped.
inline Take count(std::uint32_t& out) {
  return [&out](const std::string& value) {
    const std::optional<double> n = number(value);
    if (!n || !(*n >= 0)) return false;
    out = static_cast<std::uint32_t>(*n);
    return true;
  };
}

// Any text.
inline Take text(std::string& out) {
  return [&out](const std::string& value) {
    out = value;
    return true;
  };
}

// Hands the value of each "--name value" pair to the option of that name.
inline void parse(int argc, char** argv, const Usage& usage, const std::map<std::string, Take>& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-h" || option == "--help") usage.fail("");
    if (i + 1 >= argc) usage.fail("missing value for " + option);
    const std::string value = argv[++i];
    const auto it = options.find(option);
    if (it == options.end() || !it->second(value)) usage.fail("bad option or value: " + option + " " + value);
  }
}

}  // namespace tool_options
