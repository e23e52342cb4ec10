// The float grammar is checked here; the digits are then converted by
// std::from_chars, which rounds correctly.
#include "peltra/dsp/float_text.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace halvex::peltra {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// `lower` must already be lowercase. Only ASCII A..Z is folded in `text`.
bool equals_ignore_case(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

Error invalid_literal() { return Error("invalid float literal"); }

// Decimal order of magnitude of a valid literal with a non-zero mantissa:
// only used to tell overflow from underflow when the value is out of range.
bool is_large(std::string_view digits_and_exponent) noexcept {
  // order is the decimal exponent of the leading non-zero digit. Integer digits after it each add
  // 1, and leading fractional zeros each subtract 1. For "123.4e5", order 2 + exponent 5 = 7
  // counts as large. For "0.001e-50", −3 − 50 = −53 counts as small.
  std::int64_t order = 0;
  bool seen_nonzero = false;
  std::size_t i = 0;
  for (; i < digits_and_exponent.size() && is_digit(digits_and_exponent[i]); ++i) {
    if (seen_nonzero) {
      ++order;
    } else if (digits_and_exponent[i] != '0') {
      seen_nonzero = true;
    }
  }
  if (i < digits_and_exponent.size() && digits_and_exponent[i] == '.') {
    for (++i; i < digits_and_exponent.size() && is_digit(digits_and_exponent[i]); ++i) {
      if (seen_nonzero) break;
      --order;
      if (digits_and_exponent[i] != '0') seen_nonzero = true;
    }
    while (i < digits_and_exponent.size() && is_digit(digits_and_exponent[i])) ++i;
  }
  std::int64_t exponent = 0;
  if (i < digits_and_exponent.size()) {  // 'e' or 'E'
    ++i;
    bool negative = false;
    if (digits_and_exponent[i] == '+' || digits_and_exponent[i] == '-') negative = digits_and_exponent[i++] == '-';
    for (; i < digits_and_exponent.size(); ++i) {
      // Accumulation stops once the exponent reaches 1e9, so huge exponents cannot overflow int64
      // yet keep their sign's effect.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (digits_and_exponent[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return order + exponent >= 0;
}

}  // namespace

// The sign is stripped and applied afterwards because from_chars with chars_format::general
// rejects a leading '+'. The grammar check rejects hex, inner spaces and a lone ".", but accepts
// "5." and ".5", so "+.5" gives 0.5.
Result<float> parse_f32(std::string_view text) {
  if (text.empty()) return Error("cannot parse float from empty string");

  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) {
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (equals_ignore_case(body, "nan")) {
    return negative ? -std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::quiet_NaN();
  }

  // digits [ '.' digits ] [ ('e' | 'E') [sign] digits ], with at least one
  // mantissa digit on either side of the point.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return invalid_literal();
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return invalid_literal();
  }
  if (i != body.size()) return invalid_literal();

  float value = 0.0f;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // On out-of-range input, from_chars leaves value untouched, so it is set here. "1e50" becomes
  // inf and "1e-50" becomes 0; the later negation makes "-1e50" −inf.
  if (ec == std::errc::result_out_of_range) {
    value = is_large(body) ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return invalid_literal();
  }
  return negative ? -value : value;
}

// Strips ASCII space and \t..\r, U+0085 and U+00A0 as two-byte UTF-8, and the three-byte spaces
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000, repeatedly from both ends.
std::string_view trim_whitespace(std::string_view text) noexcept {
  // Length of the whitespace character that starts (forward) or ends
  // (backward) at the edge of `s`, or 0.
  auto leading = [](std::string_view s) -> std::size_t {
    // Only called on non-empty views: both loops check emptiness, and trailing passes suffixes of
    // at least one byte.
    const auto c0 = static_cast<unsigned char>(s[0]);
    if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
    if (s.size() >= 2 && c0 == 0xC2) {
      const auto c1 = static_cast<unsigned char>(s[1]);
      if (c1 == 0x85 || c1 == 0xA0) return 2;
    }
    if (s.size() >= 3) {
      const auto c1 = static_cast<unsigned char>(s[1]);
      const auto c2 = static_cast<unsigned char>(s[2]);
      // For "\xE3\x80\x80", cp = 0x3 << 12 = 0x3000, so 3 bytes are stripped.
      const std::uint32_t cp = ((c0 & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
      if ((c0 & 0xF0u) == 0xE0u && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                                    cp == 0x202F || cp == 0x205F || cp == 0x3000)) {
        return 3;
      }
    }
    return 0;
  };
  // Tries the last 1, 2, then 3 bytes and accepts a suffix only if it is exactly one whitespace
  // character. For a trailing U+3000, the 1- and 2-byte suffixes start with 0x80 and fail, and the
  // 3-byte one matches.
  auto trailing = [&](std::string_view s) -> std::size_t {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      const std::string_view tail = s.substr(s.size() - n);
      if (leading(tail) == n) return n;
    }
    return 0;
  };
  while (!text.empty()) {
    const std::size_t n = leading(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = trailing(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace halvex::peltra
