// Input quoted in an error or log message (a JSON key, a number, an address
// someone typed) is cut to a readable length, with a marker saying how much
// was left out, so that a hostile or careless input of megabytes cannot turn
// into a line of megabytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace halvex {

inline constexpr std::size_t kExcerptLength = 64;

// `text` itself when it has at most `limit` bytes; otherwise its first bytes
// (never splitting a UTF-8 sequence) followed by "…[N more bytes]".
inline std::string excerpt(std::string_view text, std::size_t limit = kExcerptLength) {
  if (text.size() <= limit) return std::string(text);
  std::size_t keep = limit;
  // Back up over continuation bytes so that a multi-byte character is kept whole or not at all.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}\u2026[{} more bytes]", text.substr(0, keep), text.size() - keep);
}

}  // namespace halvex
