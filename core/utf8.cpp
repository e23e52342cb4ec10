// UTF-8 validation following the well-formed byte sequences of Unicode
// (Table 3-7): the same rules as every strict decoder.
#include "core/utf8.h"

#include <cstdint>

#include <fmt/format.h>

namespace halvex {

namespace {

// Length of the sequence led by `lead`, or 0 if `lead` cannot start one.
int sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Allowed range of the first continuation byte after `lead`.
bool second_byte_ok(std::uint8_t lead, std::uint8_t b) {
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;  // no overlong forms
    case 0xED:
      return b >= 0x80 && b <= 0x9F;  // no surrogates
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;  // no overlong forms
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;  // nothing above U+10FFFF
    default:
      return b >= 0x80 && b <= 0xBF;
  }
}

// Length of the well-formed sequence at bytes[i], or 0 if there is none.
std::size_t valid_sequence_length(const std::uint8_t* bytes, std::size_t size, std::size_t i) {
  const std::uint8_t lead = bytes[i];
  const std::size_t length = static_cast<std::size_t>(sequence_length(lead));
  if (length == 0 || i + length > size) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const std::uint8_t b = bytes[i + k];
    if (!(k == 1 ? second_byte_ok(lead, b) : (b >= 0x80 && b <= 0xBF))) return 0;
  }
  return length;
}

}  // namespace

std::string to_utf8_lossy(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = valid_sequence_length(bytes, text.size(), i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::optional<std::string> utf8_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word;
      __builtin_memcpy(&word, bytes + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= size) break;
    const std::uint8_t lead = bytes[i];
    const int length = sequence_length(lead);
    if (length == 1) {
      ++i;
      continue;
    }
    if (length == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    // Count the valid bytes of the sequence; a short tail is incomplete.
    int valid = 1;
    while (valid < length) {
      if (i + valid >= size) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t b = bytes[i + valid];
      const bool ok = valid == 1 ? second_byte_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", valid, i);
      ++valid;
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace halvex
