// A path as it appears in messages: in double quotes, with quotes and
// backslashes inside it escaped, so that a name with spaces or quotes stays
// readable and unambiguous. Call it qualified (halvex::quoted): for a
// std::string argument, argument-dependent lookup would find std::quoted.
#pragma once

#include <filesystem>
#include <string>

namespace halvex {

inline std::string quoted(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace halvex
