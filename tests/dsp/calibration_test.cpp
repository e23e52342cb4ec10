// The two calibration loaders, on small files written for each case.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "peltra/dsp/reflectance_correction.h"
#include "peltra/dsp/velocity_correction.h"

namespace halvex::peltra {
namespace {

// Fixture that gives each test a fresh temporary directory, so the files written by one test never
// meet those of another and are all deleted afterwards.
class CalibrationFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX of the buffer in place, so the directory's real name is
    // read back from pattern once the call succeeds. The assertion stops the test before any file
    // is written when no directory could be made.
    std::string pattern = (std::filesystem::temp_directory_path() / "halvex_calib_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // remove_all deletes the directory together with every file the test wrote into it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode keeps "\r\n" and raw non-UTF-8 bytes exactly as given. The temporary stream is
  // closed at the end of its statement, so the file is complete before the loader opens the
  // returned path.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
};

// Row r of a velocity file: forward r, r+0.5, -r; reverse 2r, 0.25, 1e-3.
std::string velocity_row(int r) {
  // For example, r = 3 gives "3, 3.5, -3,6,0.25,1e-3", which mixes padded and unpadded fields.
  return std::to_string(r) + ", " + std::to_string(r) + ".5, " + std::to_string(-r) + "," + std::to_string(2 * r) +
         ",0.25,1e-3";
}

// Each of rows 0 to count-1 is followed by the separator, so by default the text ends with a line
// break.
std::string velocity_rows(int count, const std::string& separator = "\n") {
  std::string text;
  for (int r = 0; r < count; ++r) text += velocity_row(r) + separator;
  return text;
}

// Folds a load into one string, either "loaded" or the top-level message only, so each case
// compares a single value.
std::string velocity_error(const std::string& path) {
  const Result<VelocityCorrectionTables> tables = load_velocity_correction_coefficients(path);
  return tables.ok() ? "loaded" : tables.error().message();
}

TEST_F(CalibrationFiles, VelocityTableWithCommentsAndBlankLinesLoads) {
  std::string text = "# elevation-row velocity bias, forward c0,c1,c2 then reverse c0,c1,c2\n\n";
  // After rows 0, 10, 20 and so on up to 120, a blank line, a whitespace-only line and a comment
  // line are inserted. Each row is also padded and ended by "\r\n", yet the file still has exactly
  // 128 data rows.
  for (int r = 0; r < 128; ++r) {
    text += "  " + velocity_row(r) + "  \r\n";
    if (r % 10 == 0) text += "\n   \n# row block\n";
  }
  const Result<VelocityCorrectionTables> tables = load_velocity_correction_coefficients(write("v.csv", text));
  ASSERT_TRUE(tables.ok()) << tables.error().chain();
  // Checks the first row, a middle row and the last row. The reverse c1 and c2 values are the same
  // in every row.
  for (int r : {0, 5, 127}) {
    EXPECT_EQ(tables->forward[r][0], static_cast<float>(r));
    EXPECT_EQ(tables->forward[r][1], static_cast<float>(r) + 0.5f);
    EXPECT_EQ(tables->forward[r][2], static_cast<float>(-r));
    EXPECT_EQ(tables->reverse[r][0], static_cast<float>(2 * r));
    EXPECT_EQ(tables->reverse[r][1], 0.25f);
    EXPECT_EQ(tables->reverse[r][2], 1e-3f);
  }
  // A last line without a line break counts too.
  std::string unterminated = velocity_rows(128);
  // Drops the final "\n", so row 127 ends at end of file.
  unterminated.pop_back();
  EXPECT_EQ(velocity_error(write("u.csv", unterminated)), "loaded");
}

// Row numbers count data rows from zero, skipping comments: "one field" follows three good rows
// and is row 3. Columns are also counted from zero, with 0 to 2 forward and 3 to 5 reverse, so a
// bad col 3 is reported as a reverse coefficient.
TEST_F(CalibrationFiles, VelocityTableErrors) {
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"129th row is refused before its columns are read", velocity_rows(128) + "not,a,row\n",
       "Too many rows in velocity correction file (expected 128)"},
      {"five numbers", "1,2,3,4,5\n" + velocity_rows(127), "Row 0 has 5 columns, expected 6"},
      {"trailing comma", "1,2,3,4,5,6,\n", "Row 0 has 7 columns, expected 6"},
      {"one field", velocity_rows(3) + "42\n", "Row 3 has 1 columns, expected 6"},
      {"empty fourth field", "1,2,3, ,5,6\n",
       "Failed to parse reverse coefficient at row 0, col 3: cannot parse float from empty string"},
      {"bad forward field", velocity_rows(2) + "1,x,3,4,5,6\n",
       "Failed to parse forward coefficient at row 2, col 1: invalid float literal"},
      {"bad last field", "1,2,3,4,5,0x10\n",
       "Failed to parse reverse coefficient at row 0, col 5: invalid float literal"},
      {"127 rows", "# header\n" + velocity_rows(127), "Velocity correction file has 127 rows, expected 128"},
      {"only comments", "# nothing\n\n", "Velocity correction file has 0 rows, expected 128"},
      {"not UTF-8", velocity_rows(3) + "# caf\xe9\n", "stream did not contain valid UTF-8"},
  };
  // The file name is reused, and each write truncates the previous case's text.
  for (const auto& c : cases) {
    EXPECT_EQ(velocity_error(write("v.csv", c.text)), c.error) << c.name;
  }
  // A missing path and a directory both yield the bare operating-system message, without the path
  // that the reflectance loader adds.
  EXPECT_EQ(velocity_error((dir_ / "missing.csv").string()), "No such file or directory (os error 2)");
  EXPECT_EQ(velocity_error(dir_.string()), "Is a directory (os error 21)");
}

// Value k is k + 0.5, so each position can be checked against its index; values(0, 3, ",") gives
// "0.5,1.5,2.5,".
std::string values(int from, int to, const std::string& separator) {
  std::string text;
  for (int k = from; k < to; ++k) text += std::to_string(k) + ".5" + separator;
  return text;
}

// Values may be split by commas, line breaks or both, and empty or blank pieces between separators
// are skipped. The mixed case still totals 50 + 50 + 28 = 128.
TEST_F(CalibrationFiles, ReflectanceLayoutsLoad) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"one per line", values(0, 128, "\n")},
      {"one line with a trailing comma", values(0, 128, ",")},
      {"mixed, comments, blanks and empty pieces", "# scale factors\n" + values(0, 50, ", ") + "\n\n" +
                                                       values(50, 100, "\n") + " , ,\r\n" + values(100, 128, " ,, ")},
  };
  for (const auto& c : cases) {
    const Result<ReflectanceScale> scale = load_reflectance_scale_factors(write("r.csv", c.text));
    ASSERT_TRUE(scale.ok()) << c.name << ": " << scale.error().chain();
    // A value that is skipped or doubled shifts every later position, so the index check catches
    // it.
    for (int k = 0; k < 128; ++k) EXPECT_EQ((*scale)[k], static_cast<float>(k) + 0.5f) << c.name << " " << k;
  }
}

// These cases compare chain(), which includes the wrapping context, and not only the top message.
// The count in the error is the full total, so 5000 is reported rather than stopping at 129.
TEST_F(CalibrationFiles, ReflectanceErrors) {
  const struct {
    const char* name;
    std::string text;
    std::string chain;
  } cases[] = {
      {"127 values", values(0, 127, "\n"), "Expected 128 reflectance scale factors, found 127"},
      {"129 values", values(0, 129, ","), "Expected 128 reflectance scale factors, found 129"},
      {"far too many values", values(0, 5000, "\n"), "Expected 128 reflectance scale factors, found 5000"},
      {"bad value", values(0, 10, "\n") + "  abc \n", "Failed to parse 'abc' as f32: invalid float literal"},
      {"bad piece", "1, 2 x ,3\n", "Failed to parse '2 x' as f32: invalid float literal"},
      // The whole file is read first: its encoding fails before any value.
      {"not UTF-8", "abc\n\xff\n",
       "Failed to read reflectance scale file: {dir}/r.csv: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const Result<ReflectanceScale> scale = load_reflectance_scale_factors(write("r.csv", c.text));
    ASSERT_FALSE(scale.ok()) << c.name;
    std::string expected = c.chain;
    // {dir} is five characters long. It is replaced by the fixture's directory, which is only
    // known at run time.
    if (const auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir_.string());
    EXPECT_EQ(scale.error().chain(), expected) << c.name;
  }
  const std::string missing = (dir_ / "missing.csv").string();
  const Result<ReflectanceScale> scale = load_reflectance_scale_factors(missing);
  ASSERT_FALSE(scale.ok());
  // The missing-file error is layered: the outer message names the path and the cause carries the
  // operating-system error.
  EXPECT_EQ(scale.error().message(), "Failed to read reflectance scale file: " + missing);
  ASSERT_NE(scale.error().cause(), nullptr);
  EXPECT_EQ(scale.error().cause()->message(), "No such file or directory (os error 2)");
}

// Both loaders stop at the same 16777216-byte limit. Only the reflectance loader wraps the error
// with its path.
TEST_F(CalibrationFiles, OversizedInputIsRefused) {
  // A device that never ends must not fill memory.
  const Result<ReflectanceScale> scale = load_reflectance_scale_factors("/dev/zero");
  ASSERT_FALSE(scale.ok());
  EXPECT_EQ(scale.error().chain(),
            "Failed to read reflectance scale file: /dev/zero: file is larger than 16777216 bytes");
  EXPECT_EQ(velocity_error("/dev/zero"), "file is larger than 16777216 bytes");
}

TEST_F(CalibrationFiles, LoadersLogTheirSuccess) {
  const std::string velocity = write("v.csv", velocity_rows(128));
  const std::string reflectance = write("r.csv", values(0, 128, "\n"));
  // The lambda runs with logging at level info, and only the standard-error text it produced is
  // examined.
  const std::string out = testing_support::stderr_of_logged_child("info", [&] {
    (void)load_velocity_correction_coefficients(velocity);
    (void)load_reflectance_scale_factors(reflectance);
  });
  // Each loader logs exactly one success line, and the records appear in call order.
  EXPECT_EQ(
      testing_support::log_records(out),
      (std::vector<std::string>{"INFO  peltra_dsp::velocity_correction] Successfully loaded 128×3 forward and "
                                "128×3 reverse velocity correction coefficients",
                                "INFO  peltra_dsp::reflectance_correction] Loaded 128 reflectance scale factors"}));
}

TEST_F(CalibrationFiles, NoDescriptorIsLeft) {
  // Each entry under /proc/self/fd is one open descriptor of this process. The iterator's own
  // descriptor is counted on both calls, so the two counts stay comparable.
  auto open_descriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::string good = write("g.csv", velocity_rows(128));
  const std::string bad = write("b.csv", velocity_rows(5) + "1,2\n");
  const std::size_t before = open_descriptors();
  // Twenty rounds mean that a descriptor left open on any one path, whether success or failure,
  // raises the count by twenty.
  for (int i = 0; i < 20; ++i) {
    (void)load_velocity_correction_coefficients(good);
    (void)load_velocity_correction_coefficients(bad);
    (void)load_reflectance_scale_factors(bad);
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace halvex::peltra
