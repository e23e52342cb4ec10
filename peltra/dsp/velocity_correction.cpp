// Reads the velocity-correction table line by line; the first bad line ends
// loading with an error naming its data row and column.
#include "peltra/dsp/velocity_correction.h"

#include "log/log.h"
#include "peltra/dsp/float_text.h"
#include "peltra/dsp/text_file.h"

namespace halvex::peltra {

namespace {
constexpr const char* kLogTarget = "peltra_dsp::velocity_correction";
constexpr std::size_t kColumns = 6;
}  // namespace

Result<VelocityCorrectionTables> load_velocity_correction_coefficients(const std::string& path) {
  Result<TextFileReader> opened = TextFileReader::open(path);
  if (!opened) return std::move(opened).error();
  TextFileReader& reader = *opened;

  VelocityCorrectionTables tables;
  std::size_t rows = 0;
  for (;;) {
    Result<std::optional<std::string_view>> next = reader.next_line();
    if (!next) return std::move(next).error();
    if (!next->has_value()) break;
    const std::string_view line = trim_whitespace(**next);
    // Comment and blank lines are skipped before the row limit is checked, so comments after the
    // 128th row are accepted.
    if (line.empty() || line.front() == '#') continue;

    // The 129th data row fails here, before it is split or parsed.
    if (rows == kElevationRows) {
      return Error::format("Too many rows in velocity correction file (expected {})", kElevationRows);
    }

    std::array<std::string_view, kColumns> fields;
    std::size_t count = 0;
    std::size_t start = 0;
    // Every comma splits, empty fields included. A trailing comma makes seven columns, and
    // "1,,2,3,4,5" has six columns, one of them empty, which then fails to parse.
    for (;;) {
      const std::size_t comma = line.find(',', start);
      const std::string_view field = line.substr(start, comma == std::string_view::npos ? line.npos : comma - start);
      // Fields beyond six are counted but not kept, so the error can say how many there were.
      if (count < kColumns) fields[count] = field;
      ++count;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // rows is the zero-based index among data rows, not the line number in the file.
    if (count != kColumns) return Error::format("Row {} has {} columns, expected 6", rows, count);

    // Columns 0-2 fill forward[rows][0..2] and columns 3-5 fill reverse[rows][0..2]. col in the
    // message runs 0-5 over the whole row, so col 4 is reverse c1.
    for (std::size_t col = 0; col < kColumns; ++col) {
      Result<float> value = parse_f32(trim_whitespace(fields[col]));
      if (!value) {
        return col < 3 ? Error::format("Failed to parse forward coefficient at row {}, col {}: {}", rows, col,
                                       value.error().message())
                       : Error::format("Failed to parse reverse coefficient at row {}, col {}: {}", rows, col,
                                       value.error().message());
      }
      (col < 3 ? tables.forward[rows][col] : tables.reverse[rows][col - 3]) = *value;
    }
    ++rows;
  }

  // A file with fewer than 128 data rows fails only after all of it has been read.
  if (rows != kElevationRows) {
    return Error::format("Velocity correction file has {} rows, expected 128", rows);
  }
  HLOG_INFO(kLogTarget, "Successfully loaded 128×3 forward and 128×3 reverse velocity correction coefficients");
  return tables;
}

}  // namespace halvex::peltra
