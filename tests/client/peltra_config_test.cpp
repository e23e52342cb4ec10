// PeltraConfig: JSON files (from a table, with the exact messages), the
// validation order, the Error log line and the setters.
#include "peltra/client/peltra_config.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/receiver/log_capture.h"

namespace halvex::peltra {
namespace {

namespace fs = std::filesystem;

// Creates a uniquely named temporary file holding the given text and deletes it when the object
// goes out of scope, so each loop iteration or test cleans up its own file.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& text) {
    // The process id keeps parallel test processes apart, and the counter keeps files within one
    // process apart; for example, process 4242's third file is peltra_config_test_4242_2.json.
    path_ = fs::temp_directory_path() /
            ("peltra_config_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) + ".json");
    // Binary mode writes embedded NUL bytes and the lone 0xe9 byte unchanged. The temporary stream
    // is closed at the end of this statement, so the text is on disk before from_json reads it.
    std::ofstream(path_, std::ios::binary) << text;
  }
  // Runs at the end of each loop iteration in the failure table, so files do not pile up in the
  // temp directory.
  ~ConfigFile() { fs::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  // Shared by every ConfigFile in the process and incremented once per construction.
  static inline int counter_ = 0;
  fs::path path_;
};

// The list the unknown-field message expects, in record order. Two rows reuse it: the misspelt
// record and the long unknown key.
constexpr const char* kRecordNames =
    "`receiver`, `dsp`, `bounds`, `spatial_filter`, `elevation_interp`, `mirror`, `frame_assembler`, `eval`, `sdl`";

// One row of the failure table. Which comparison applies depends on whether `cause` is empty.
struct FailureCase {
  // Passed to SCOPED_TRACE, so a failing assertion names its row.
  const char* name;
  std::string json;
  // Validation failures: the whole message. Parse failures: the message is
  // "Failed to parse config file: <path>" and `cause` the parser's text.
  std::string message;
  // Empty for validation failures, which carry no cause at all.
  std::string cause;
};

// A string literal with its NUL bytes.
template <std::size_t N>
std::string with_nul(const char (&text)[N]) {
  // N counts the literal's closing NUL, so N - 1 keeps every embedded NUL and drops only the last
  // one. A const char* constructor would stop at the first NUL. For example, with_nul("a\0b") has
  // N = 4 and gives a 3-byte string.
  return std::string(text, N - 1);
}

// A file listing `count` missing elevations, all 2.
std::string missing_elevations(std::size_t count) {
  // The text before the first element is 45 columns wide, so the first "2" sits at column 46.
  std::string text = R"({"elevation_interp": {"missing_elevations": [)";
  // Every element after the first adds three columns. For 129 elements, the last "2" is at 46 + 3
  // * 128 = 430, and the expected error column 431 is just past it.
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "2" : ", 2";
  // For count 2 this yields {"elevation_interp": {"missing_elevations": [2, 2]}}. For count 0 the
  // array is empty.
  return text + "]}}";
}

// Loads each row from its own file. Validation failures must match the whole message and carry no
// cause. Parse failures must carry the file-path wrapper, with the parser's text as the cause.
TEST(PeltraConfigJson, FailuresCarryTheExactMessages) {
  // Several rows pin arithmetic rather than fixed text. The channel bound is 1048576 messages
  // divided by the batch size: 32768 for the default batch of 32, and 16 for a batch of 65536, so
  // 17 fails. Long quoted input keeps its first 64 bytes: 100 q's show 64 plus 36 more. The
  // 200-digit string is quoted as 202 bytes, the opening quote plus 63 digits shown and 138 more.
  // In "receiver checked before dsp", the receiver error wins even though dsp comes first in the
  // text.
  const std::vector<FailureCase> cases = {
      {"batch size 1", R"({"receiver": {"batch_size": 1}})",
       "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1", ""},
      {"receive buffer too small", R"({"receiver": {"recv_buffer_size": 276}})",
       "recv_buffer_size must be at least 277 bytes, got 276", ""},
      {"receiver checked before dsp", R"({"dsp": {"elevation_fov_deg": 0}, "receiver": {"batch_size": 0}})",
       "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 0", ""},
      {"field of view 180", R"({"dsp": {"elevation_fov_deg": 180}})",
       "Invalid elevation_fov_deg 180. Must be in range (0, 180)", ""},
      {"odd missing elevation", R"({"elevation_interp": {"missing_elevations": [2, 3]}})",
       "Elevation index 3 must be even", ""},
      {"missing elevation 0", R"({"elevation_interp": {"missing_elevations": [0]}})",
       "Cannot interpolate elevation index 0 (boundary)", ""},
      {"missing elevation 254", R"({"elevation_interp": {"missing_elevations": [254]}})",
       "Cannot interpolate elevation index 254 (boundary)", ""},
      {"host name target", R"({"sdl": {"target_addr": "fpga.local:1234"}})",
       "invalid fpga.target_addr: 'fpga.local:1234' (expected ip:port format)", ""},
      {"misspelt record", R"({"recever": {}})", "",
       fmt::format("unknown field `recever`, expected {} at line 1, column 10", kRecordNames)},
      {"unknown nested key", "{\n  \"receiver\": {\n    \"multicast\": {\"port\": 5}\n  }\n}", "",
       "unknown field `port`, expected `bind_addr`, `group_addr`, `interface_addr` at line 3, column 24"},
      {"duplicate key", "{\"receiver\": {\"batch_size\": 4,\n \"batch_size\": 5}}", "",
       "duplicate field `batch_size` at line 2, column 13"},
      {"duplicate record", R"({"dsp": {}, "dsp": {}})", "", "duplicate field `dsp` at line 1, column 17"},
      {"null record", R"({"dsp": null})", "", "invalid type: null, expected struct DspConfig at line 1, column 12"},
      {"number record", R"({"sdl": 5})", "",
       "invalid type: integer `5`, expected struct SdlConfig at line 1, column 10"},
      {"string multicast", R"({"receiver": {"multicast": "x"}})", "",
       "invalid type: string \"x\", expected struct MulticastReceiverConfig at line 1, column 30"},
      {"top level array", "[]", "", "invalid type: sequence, expected struct PeltraConfig at line 1, column 2"},
      {"short iq mask", R"({"dsp": {"iq_mask": [true, false]}})", "",
       "invalid length 2, expected an array of length 8 at line 1, column 33"},
      {"string for size", R"({"receiver": {"batch_size": "32"}})", "",
       "invalid type: string \"32\", expected usize at line 1, column 32"},
      {"u8 out of range", R"({"spatial_filter": {"min_neighbors": 300}})", "",
       "invalid value: integer `300`, expected u8 at line 1, column 41"},
      {"negative u16", R"({"dsp": {"peaks_per_frame": -1}})", "",
       "invalid value: integer `-1`, expected u16 at line 1, column 31"},
      {"fraction for u16", R"({"dsp": {"discard_first_n_peaks": 1.5}})", "",
       "invalid type: floating point `1.5`, expected u16 at line 1, column 38"},
      {"string for bool", R"({"mirror": {"enabled": "yes"}})", "",
       "invalid type: string \"yes\", expected a boolean at line 1, column 28"},
      {"missing elevation out of range", R"({"elevation_interp": {"missing_elevations": [256]}})", "",
       "invalid value: integer `256`, expected u8 at line 1, column 49"},
      // Values no receiver can work with, refused before anything is allocated.
      {"batch of a hundred million", R"({"receiver": {"batch_size": 100000000}})",
       "batch_size must be at most 65536 (the ramps of a frame and its heartbeat), got 100000000", ""},
      {"receive buffer beyond a datagram", R"({"receiver": {"recv_buffer_size": 65537}})",
       "recv_buffer_size must be at most 65536 bytes (the largest UDP datagram), got 65537", ""},
      {"channel of 1e11 batches", R"({"receiver": {"channel_capacity": 100000000000}})",
       "channel_capacity must be at most 32768 batches of 32 messages (a full channel may hold 1048576 messages), "
       "got 100000000000",
       ""},
      {"channel of 2^64-1 batches", R"({"receiver": {"channel_capacity": 18446744073709551615}})",
       "channel_capacity must be at most 32768 batches of 32 messages (a full channel may hold 1048576 messages), "
       "got 18446744073709551615",
       ""},
      {"channel bound follows the batch size", R"({"receiver": {"batch_size": 65536, "channel_capacity": 17}})",
       "channel_capacity must be at most 16 batches of 65536 messages (a full channel may hold 1048576 messages), "
       "got 17",
       ""},
      // A NUL ends the text for the JSON parser, which would load what came before it.
      {"NUL after an empty object", with_nul("{}\0{\"receiver\": {\"batch_size\": 1}}"), "",
       "invalid character U+0000 (NUL) at line 1, column 3"},
      {"NUL inside a string", with_nul("{\n  \"eval\": {\"report_dir\": \"a\0b\"}}"), "",
       "invalid character U+0000 (NUL) at line 2, column 28"},
      // Arrays longer than their field holds are refused as they are read.
      {"129 missing elevations", missing_elevations(129), "",
       "invalid length: more than 128 elements, expected at most 128 elevation indices at line 1, column 431"},
      {"nine channel flags", R"({"dsp": {"iq_mask": [true, true, true, true, true, true, true, true, false]}})", "",
       "invalid length: more than 8 elements, expected an array of length 8 at line 1, column 74"},
      // Quoted input is cut to a readable length.
      {"long unknown key", R"({")" + std::string(100, 'q') + R"(": 1})", "",
       fmt::format("unknown field `{}\u2026[36 more bytes]`, expected {} at line 1, column 103", std::string(64, 'q'),
                   kRecordNames)},
      {"long string for a number", R"({"receiver": {"batch_size": ")" + std::string(200, '3') + R"("}})", "",
       "invalid type: string \"" + std::string(63, '3') +
           "\u2026[138 more bytes], expected usize at line 1, column 230"},
      {"long target address", R"({"sdl": {"target_addr": ")" + std::string(300, 'h') + R"("}})",
       "invalid fpga.target_addr: '" + std::string(64, 'h') + "\u2026[236 more bytes]' (expected ip:port format)", ""},
  };
  // Each iteration writes a fresh file, so a row cannot see an earlier row's file.
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFile file(c.json);
    auto loaded = PeltraConfig::from_json(file.path());
    ASSERT_FALSE(loaded.ok());
    // An empty cause marks a validation failure; a non-empty cause marks a parse failure.
    if (c.cause.empty()) {
      EXPECT_EQ(loaded.error().message(), c.message);
      // Validation errors stand alone, with no underlying parser error.
      EXPECT_EQ(loaded.error().cause(), nullptr);
    } else {
      // The wrapper names the generated temporary path, so the expectation is built from
      // file.path() rather than stored in the table.
      EXPECT_EQ(loaded.error().message(), "Failed to parse config file: " + file.path());
      // Asserted rather than expected, because the next line dereferences the cause.
      ASSERT_NE(loaded.error().cause(), nullptr);
      EXPECT_EQ(loaded.error().cause()->message(), c.cause);
    }
  }
}

// The limit itself is accepted, one below the 129-element row that fails in the table above.
TEST(PeltraConfigJson, ArraysAsLongAsTheirFieldHoldsLoad) {
  ConfigFile file(missing_elevations(kMaxMissingElevations));
  auto loaded = PeltraConfig::from_json(file.path());
  // On failure, chain() prints the message together with its causes.
  ASSERT_TRUE(loaded.ok()) << loaded.error().chain();
  EXPECT_EQ(loaded->elevation_interp.missing_elevations.size(), kMaxMissingElevations);
}

TEST(PeltraConfigJson, SyntaxErrorsCarryTheParserTextWithLineAndColumn) {
  ConfigFile file("{\n  \"receiver\": }\n");
  auto loaded = PeltraConfig::from_json(file.path());
  ASSERT_FALSE(loaded.ok());
  ASSERT_NE(loaded.error().cause(), nullptr);
  const std::string& cause = loaded.error().cause()->message();
  // rfind with position 0 is a prefix test, so only the start of the parser text is pinned and the
  // rest may vary.
  EXPECT_EQ(cause.rfind("parse error at line 2, column 15: syntax error", 0), 0u) << cause;
}

// A failure to read the file is reported as "Failed to read" and kept apart from "Failed to
// parse". The OS text with its error number becomes the cause.
TEST(PeltraConfigJson, UnreadableFilesFailWithTheOsError) {
  auto missing = PeltraConfig::from_json("/nonexistent/peltra.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Failed to read config file: /nonexistent/peltra.json");
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory (os error 2)");

  // The lone byte 0xe9 is not valid UTF-8, so loading stops while the file is being read, before
  // any JSON parsing.
  ConfigFile latin1(std::string("{\"eval\": {\"report_dir\": \"caf\xe9\"}}"));
  auto bad = PeltraConfig::from_json(latin1.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Failed to read config file: " + latin1.path());
  EXPECT_EQ(bad.error().cause()->message(), "stream did not contain valid UTF-8");
}

// An empty object must serialise exactly like defaults(), so every omitted record keeps its
// default values.
TEST(PeltraConfigJson, OmittedKeysKeepTheirRecordDefaults) {
  ConfigFile empty("{}");
  auto defaults = PeltraConfig::from_json(empty.path());
  ASSERT_TRUE(defaults.ok()) << defaults.error().chain();
  EXPECT_EQ(defaults->to_json_text(), PeltraConfig::defaults().to_json_text());

  // Records given only in part keep the defaults of their other keys. A JSON null for an optional
  // field leaves it absent.
  ConfigFile partial(R"({
    "receiver": {"batch_size": 64, "multicast": {"group_addr": "239.1.2.3"}, "peaks_per_frame": 400},
    "dsp": {"pfa": null, "iq_mask": [true, false, true, true, true, true, true, false], "vel_corr_factor": 2},
    "bounds": {"range_max": 80.5, "azimuth_deg_min": null},
    "frame_assembler": {"filter_invalid_points": false},
    "sdl": {"target_addr": "[::1]:9000", "max_retries": 0}
  })");
  auto loaded = PeltraConfig::from_json(partial.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().chain();
  const PeltraConfig& c = *loaded;
  EXPECT_EQ(c.receiver.batch_size, 64u);
  // Not in the file, so the default value is used.
  EXPECT_EQ(c.receiver.channel_capacity, 10u);
  EXPECT_EQ(c.receiver.recv_buffer_size, 4096u);
  EXPECT_EQ(c.receiver.multicast.bind_addr, "0.0.0.0:5678");
  EXPECT_EQ(c.receiver.multicast.group_addr, "239.1.2.3");
  EXPECT_EQ(c.receiver.multicast.interface_addr, "0.0.0.0");
  EXPECT_EQ(c.receiver.peaks_per_frame, std::optional<std::uint16_t>(400));
  // Setting the receiver's peaks_per_frame in JSON leaves the DSP's copy untouched; only
  // set_ramps_per_frame writes both.
  EXPECT_FALSE(c.dsp.peaks_per_frame.has_value());
  EXPECT_FALSE(c.dsp.pfa.has_value());
  EXPECT_EQ(c.dsp.iq_mask, (std::array<bool, 8>{true, false, true, true, true, true, true, false}));
  // The integer 2 is accepted for a float field.
  EXPECT_EQ(c.dsp.vel_corr_factor, 2.0f);
  EXPECT_EQ(c.dsp.bandwidth_hz, 2e9f);
  EXPECT_EQ(c.bounds.range_max, std::optional<float>(80.5f));
  EXPECT_FALSE(c.bounds.range_min.has_value());
  EXPECT_FALSE(c.bounds.azimuth_deg_min.has_value());
  EXPECT_FALSE(c.frame_assembler.filter_invalid_points);
  // A bracketed IPv6 literal with a port passes the address check that rejects the host name in
  // the failure table.
  EXPECT_EQ(c.sdl.target_addr, "[::1]:9000");
  EXPECT_EQ(c.sdl.max_retries, 0);
  EXPECT_EQ(c.sdl.timeout_sec, 10.0f);
  EXPECT_EQ(c.mirror.group_addr, "224.0.0.1:5555");
  EXPECT_EQ(c.eval.report_dir, "./reports");
}

// Every field away from its default and from every other field, so that a
// name paired with the wrong member shows in the text.
PeltraConfig distinct_config() {
  // Every field gets a value different from its default and from every other field. A name paired
  // with the wrong member then changes the text below.
  PeltraConfig c;
  // Arguments go in the order bind, group, interface, matching the order of the three keys in the
  // text form.
  c.receiver.multicast = MulticastReceiverConfig::with_interface("1.1.1.1:1", "239.0.0.2", "127.0.0.3");
  c.receiver.batch_size = 33;
  c.receiver.recv_buffer_size = 4097;
  c.receiver.channel_capacity = 11;
  c.receiver.use_msg_timestamp = true;
  c.receiver.peaks_per_frame = 401;
  c.dsp.peaks_per_frame = 402;
  c.dsp.pfa = 0.5f;
  c.dsp.iq_mask = {false, true, true, true, true, true, true, false};
  c.dsp.vel_corr_file = "v.csv";
  c.dsp.vel_corr_factor = 1.5f;
  // Contains a double quote, which the text form must escape as \".
  c.dsp.refl_scale_file = "r\"q.csv";
  // Written as 1000000000.0 in the text form. A float value that is whole is still written with a
  // decimal point.
  c.dsp.bandwidth_hz = 1e9f;
  c.dsp.elevation_fov_deg = 20.5f;
  c.dsp.force_positive_range = true;
  c.dsp.discard_first_n_peaks = 3;
  // Positional order is range, Doppler, azimuth, elevation, each as minimum then maximum, as the
  // expected text shows.
  c.bounds = BoundsConfig{1.5f, 2.5f, -3.5f, 4.5f, -5.5f, 6.5f, -7.5f, 8.5f};
  // Order is range threshold, Doppler threshold, minimum neighbour count.
  c.spatial_filter = SpatialOutlierConfig{0.75f, 0.125f, 4};
  c.elevation_interp.range_threshold = 6.5f;
  c.elevation_interp.doppler_threshold = 0.375f;
  // Both indices are even and neither is 0 nor 254, so this list passes the elevation checks.
  c.elevation_interp.missing_elevations = {10, 12};
  // Order is enabled, group address, bind address.
  c.mirror = MirrorConfig{true, "239.0.0.4:6", "127.0.0.5:7"};
  c.frame_assembler.filter_invalid_points = false;
  c.eval = EvalConfig{true, "rep"};
  // Order is target address, timeout in seconds, retry count.
  c.sdl = SdlConfig{"10.0.0.1:99", 2.5f, 9};
  return c;
}

// Pins the compact text form, with no spaces and every key in declaration order, then checks that
// the same text reads back unchanged.
TEST(PeltraConfigJson, TextFormNamesEveryFieldInOrderAndReadsBack) {
  const std::string text = distinct_config().to_json_text();
  EXPECT_EQ(text,
            R"({"receiver":{"multicast":{"bind_addr":"1.1.1.1:1","group_addr":"239.0.0.2",)"
            R"("interface_addr":"127.0.0.3"},"batch_size":33,"recv_buffer_size":4097,"channel_capacity":11,)"
            R"("use_msg_timestamp":true,"peaks_per_frame":401},)"
            R"("dsp":{"peaks_per_frame":402,"pfa":0.5,"iq_mask":[false,true,true,true,true,true,true,false],)"
            R"("vel_corr_file":"v.csv","vel_corr_factor":1.5,"refl_scale_file":"r\"q.csv",)"
            R"("bandwidth_hz":1000000000.0,"elevation_fov_deg":20.5,"force_positive_range":true,)"
            R"("discard_first_n_peaks":3},)"
            R"("bounds":{"range_min":1.5,"range_max":2.5,"doppler_min":-3.5,"doppler_max":4.5,)"
            R"("azimuth_deg_min":-5.5,"azimuth_deg_max":6.5,"elevation_deg_min":-7.5,"elevation_deg_max":8.5},)"
            R"("spatial_filter":{"range_threshold":0.75,"doppler_threshold":0.125,"min_neighbors":4},)"
            R"("elevation_interp":{"range_threshold":6.5,"doppler_threshold":0.375,"missing_elevations":[10,12]},)"
            R"("mirror":{"enabled":true,"group_addr":"239.0.0.4:6","bind_addr":"127.0.0.5:7"},)"
            R"("frame_assembler":{"filter_invalid_points":false},"eval":{"enabled":true,"report_dir":"rep"},)"
            R"("sdl":{"target_addr":"10.0.0.1:99","timeout_sec":2.5,"max_retries":9}})");

  // Parses text already in memory rather than a file path, so no temporary file is needed.
  auto read_back = PeltraConfig::parse_json(text);
  ASSERT_TRUE(read_back.ok()) << read_back.error().chain();
  // Comparing the re-serialised text checks every field at once.
  EXPECT_EQ(read_back->to_json_text(), text);
}

// Two failed loads must each log one ERROR line under the config target, and the parse failure's
// line joins wrapper and cause with ": ". A pfa of 0.01 still loads but logs one WARN under the
// DSP target.
TEST(PeltraConfigJson, FailureLogsTheWholeChainOnceAndUnusualPfaOnlyWarns) {
  halvex::testing::StderrCapture capture;
  ConfigFile bad(R"({"dsp": null})");
  ASSERT_FALSE(PeltraConfig::from_json(bad.path()).ok());
  ConfigFile small_batch(R"({"receiver": {"batch_size": 1}})");
  ASSERT_FALSE(PeltraConfig::from_json(small_batch.path()).ok());
  ConfigFile high_pfa(R"({"dsp": {"pfa": 0.01}})");
  auto loaded = PeltraConfig::from_json(high_pfa.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->dsp.pfa, std::optional<float>(0.01f));

  const auto records = capture.records("peltra_client::peltra_config");
  // Exactly two records, so each failure logs once and the successful load logs nothing under this
  // target.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], "ERROR Failed to parse config file: " + bad.path() +
                            ": invalid type: null, expected struct DspConfig at line 1, column 12");
  EXPECT_EQ(records[1], "ERROR batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1");
  const auto dsp_records = capture.records("peltra_dsp::dsp_config");
  ASSERT_EQ(dsp_records.size(), 1u);
  EXPECT_EQ(dsp_records[0].rfind("WARN Probability of False Alarm 0.01 is outside typical range", 0), 0u);
}

// Each setter writes one field of the nested records. The assertions below show the field each one
// maps to.
TEST(PeltraConfigSetters, StoreTheirFields) {
  PeltraConfig c;
  c.set_bind_addr("1.2.3.4:9");
  c.set_group_addr("239.0.0.9");
  c.set_interface_addr("127.0.0.1");
  c.set_batch_size(7);
  c.set_recv_buffer_size(9000);
  c.set_receiver_channel_capacity(3);
  c.set_use_msg_timestamp(true);
  c.set_peaks_per_frame(400);
  c.set_pfa(1e-4f);
  c.set_vel_corr_file("v.csv");
  c.set_vel_corr_factor(0.5f);
  c.set_refl_scale_file("r.csv");
  c.set_bandwidth_hz(1e9f);
  c.set_elevation_fov_deg(30);
  c.set_force_positive_range(true);
  c.set_discard_first_n_peaks(4);
  // Whole-number arguments are stored as optional floats.
  c.set_range_min(1);
  c.set_range_max(2);
  c.set_doppler_min(-3);
  c.set_doppler_max(3);
  c.set_azimuth_deg_min(-10);
  c.set_azimuth_deg_max(10);
  c.set_elevation_deg_min(-5);
  c.set_elevation_deg_max(5);
  c.set_spatial_range_threshold(0.5f);
  c.set_spatial_doppler_threshold(0.75f);
  c.set_spatial_min_neighbors(4);
  c.set_missing_elevations({2, 66});
  c.set_interp_range_threshold(6);
  c.set_interp_doppler_threshold(0.3f);
  // Writes mirror.enabled.
  c.set_mirror_peaks(true);
  c.set_mirror_group_addr("239.9.9.9:1");
  c.set_mirror_bind_addr("127.0.0.1:7");
  c.set_keep_invalid_points(true);
  // Writes eval.enabled.
  c.set_eval_mode(true);
  c.set_report_dir("/tmp/r");

  EXPECT_EQ(c.receiver.multicast.bind_addr, "1.2.3.4:9");
  EXPECT_EQ(c.receiver.multicast.group_addr, "239.0.0.9");
  EXPECT_EQ(c.receiver.multicast.interface_addr, "127.0.0.1");
  EXPECT_EQ(c.receiver.batch_size, 7u);
  EXPECT_EQ(c.receiver.recv_buffer_size, 9000u);
  EXPECT_EQ(c.receiver.channel_capacity, 3u);
  EXPECT_TRUE(c.receiver.use_msg_timestamp);
  EXPECT_FALSE(c.receiver.peaks_per_frame.has_value());  // only the DSP's count has a setter
  EXPECT_EQ(c.dsp.peaks_per_frame, std::optional<std::uint16_t>(400));
  EXPECT_EQ(c.dsp.pfa, std::optional<float>(1e-4f));
  EXPECT_EQ(c.dsp.vel_corr_file, std::optional<std::string>("v.csv"));
  EXPECT_EQ(c.dsp.vel_corr_factor, 0.5f);
  EXPECT_EQ(c.dsp.refl_scale_file, std::optional<std::string>("r.csv"));
  EXPECT_EQ(c.dsp.bandwidth_hz, 1e9f);
  EXPECT_EQ(c.dsp.elevation_fov_deg, 30.0f);
  EXPECT_TRUE(c.dsp.force_positive_range);
  EXPECT_EQ(c.dsp.discard_first_n_peaks, std::optional<std::uint16_t>(4));
  EXPECT_EQ(c.bounds.range_min, std::optional<float>(1));
  EXPECT_EQ(c.bounds.range_max, std::optional<float>(2));
  EXPECT_EQ(c.bounds.doppler_min, std::optional<float>(-3));
  EXPECT_EQ(c.bounds.doppler_max, std::optional<float>(3));
  EXPECT_EQ(c.bounds.azimuth_deg_min, std::optional<float>(-10));
  EXPECT_EQ(c.bounds.azimuth_deg_max, std::optional<float>(10));
  EXPECT_EQ(c.bounds.elevation_deg_min, std::optional<float>(-5));
  EXPECT_EQ(c.bounds.elevation_deg_max, std::optional<float>(5));
  EXPECT_EQ(c.spatial_filter.range_threshold, 0.5f);
  EXPECT_EQ(c.spatial_filter.doppler_threshold, 0.75f);
  EXPECT_EQ(c.spatial_filter.min_neighbors, 4);
  EXPECT_EQ(c.elevation_interp.missing_elevations, (std::vector<std::uint8_t>{2, 66}));
  EXPECT_EQ(c.elevation_interp.range_threshold, 6.0f);
  EXPECT_EQ(c.elevation_interp.doppler_threshold, 0.3f);
  EXPECT_TRUE(c.mirror.enabled);
  EXPECT_EQ(c.mirror.group_addr, "239.9.9.9:1");
  EXPECT_EQ(c.mirror.bind_addr, "127.0.0.1:7");
  EXPECT_FALSE(c.frame_assembler.filter_invalid_points);
  EXPECT_TRUE(c.eval.enabled);
  EXPECT_EQ(c.eval.report_dir, "/tmp/r");

  // The one ramps-per-frame setting reaches both that use it.
  c.set_ramps_per_frame(512);
  // The receiver's copy is set here even though set_peaks_per_frame never wrote it.
  EXPECT_EQ(c.receiver.peaks_per_frame, std::optional<std::uint16_t>(512));
  EXPECT_EQ(c.dsp.peaks_per_frame, std::optional<std::uint16_t>(512));

  // The point bounds in radians, range and Doppler unchanged.
  const PointBounds b = c.bounds.to_point_bounds();
  EXPECT_EQ(b.range_min, std::optional<float>(1));
  EXPECT_EQ(b.radial_vel_max, std::optional<float>(3));
  // Degrees become radians by multiplying by 0.017453292 as a float, so -10 degrees gives
  // -0.17453292 radians. Exact equality depends on the same float product.
  EXPECT_EQ(b.azimuth_min, std::optional<float>(-10 * 0.017453292f));
  EXPECT_EQ(b.elevation_max, std::optional<float>(5 * 0.017453292f));
}

// set_real_only_channels rebuilds the whole mask from the list each time. Listed channels below 8
// become false and all others true. Indices 8 and above are returned in input order and otherwise
// ignored.
TEST(PeltraConfigSetters, RealOnlyChannelsRebuildTheMask) {
  PeltraConfig c;
  const std::vector<std::uint8_t> listed{1, 3};
  EXPECT_TRUE(c.set_real_only_channels(listed).empty());
  // Channels 1 and 3 are cleared; the remaining six stay true.
  EXPECT_EQ(c.dsp.iq_mask, (std::array<bool, 8>{true, false, true, false, true, true, true, true}));
  const std::vector<std::uint8_t> with_bad{1, 9, 3, 200};
  // The out-of-range 9 and 200 come back in input order, and the valid 1 and 3 are still applied.
  EXPECT_EQ(c.set_real_only_channels(with_bad), (std::vector<std::uint8_t>{9, 200}));
  EXPECT_EQ(c.dsp.iq_mask, (std::array<bool, 8>{true, false, true, false, true, true, true, true}));
  EXPECT_TRUE(c.set_real_only_channels({}).empty());
  // An empty list gives all true. This shows the mask is rebuilt, not updated from its previous
  // state.
  EXPECT_EQ(c.dsp.iq_mask, (std::array<bool, 8>{true, true, true, true, true, true, true, true}));
}

}  // namespace
}  // namespace halvex::peltra
