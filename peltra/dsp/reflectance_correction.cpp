// Reads the whole reflectance file first (any read or UTF-8 error wins over
// a bad value), then walks its values. Only the first 128 values are kept;
// the rest are counted for the error message.
#include "peltra/dsp/reflectance_correction.h"

#include "core/excerpt.h"
#include "log/log.h"
#include "peltra/dsp/float_text.h"
#include "peltra/dsp/text_file.h"

namespace halvex::peltra {

namespace {

constexpr const char* kLogTarget = "peltra_dsp::reflectance_correction";

// Joins every line the reader returns, each followed by '\n' (the reader has already dropped "\n"
// or "\r\n"), so the parse loop below always finds a newline. The first read or UTF-8 error is
// returned unchanged.
Result<std::string> read_whole_file(const std::string& path) {
  Result<TextFileReader> opened = TextFileReader::open(path);
  if (!opened) return std::move(opened).error();
  std::string text;
  for (;;) {
    Result<std::optional<std::string_view>> next = opened->next_line();
    if (!next) return std::move(next).error();
    if (!next->has_value()) return text;
    text.append(**next);
    text.push_back('\n');
  }
}

}  // namespace

Result<ReflectanceScale> load_reflectance_scale_factors(const std::string& path) {
  Result<std::string> text = read_whole_file(path);
  // The reader's error becomes the cause, under a message that names the path.
  if (!text) return Error(fmt::format("Failed to read reflectance scale file: {}", path), std::move(text).error());

  ReflectanceScale scale{};
  std::size_t count = 0;
  // Parses one value and stores it only while it fits in the array. count keeps growing past that,
  // so the final check can report, say, 130 instead of stopping at the array size.
  auto add = [&](std::string_view piece) -> Status {
    Result<float> value = parse_f32(piece);
    if (!value) return Error(fmt::format("Failed to parse '{}' as f32", excerpt(piece)), std::move(value).error());
    if (count < scale.size()) scale[count] = *value;
    ++count;
    return success();
  };

  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = trim_whitespace(rest.substr(0, newline));
    rest.remove_prefix(newline + 1);  // every line read ends in '\n'
    if (line.empty() || line.front() == '#') continue;
    // A line with no comma is parsed whole, so "1.0 2.0" on one line fails as a single value.
    if (line.find(',') == std::string_view::npos) {
      if (Status added = add(line); !added) return std::move(added).error();
      continue;
    }
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = line.find(',', start);
      const std::string_view piece =
          trim_whitespace(line.substr(start, comma == std::string_view::npos ? line.npos : comma - start));
      // Empty pieces are skipped: "1.5,,2.5," gives two values.
      if (!piece.empty()) {
        if (Status added = add(piece); !added) return std::move(added).error();
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }

  // Too few and too many values both fail here, and only after the whole file has been parsed.
  if (count != kElevationRows) {
    return Error::format("Expected {} reflectance scale factors, found {}", kElevationRows, count);
  }
  HLOG_INFO(kLogTarget, "Loaded {} reflectance scale factors", count);
  return scale;
}

}  // namespace halvex::peltra
