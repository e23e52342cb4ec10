// Rig files: a good rig read whole (inline and file configurations, poses),
// and a table of faulty ones with the sensor and field each error names.
#include "rig/rig.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rig/rig_file.h"

namespace halvex::rig {
namespace {

namespace fs = std::filesystem;

// A directory of its own per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // The process id plus a counter shared by all instances gives each directory in one run its
    // own name.
    path_ = fs::temp_directory_path() / fmt::format("rig_test_{}_{}", ::getpid(), counter_++);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  // Writes the text as-is and returns the full path, ready to pass to a loader.
  std::string write(const std::string& name, const std::string& text) const {
    const fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// A minimal sensor configuration with one multicast receiver; the port sets the bind address.
// Literal braces are doubled for fmt.
std::string group(int port) {
  return fmt::format(R"({{"receiver": {{"multicast": {{"group_addr": "224.0.0.9", "bind_addr": "0.0.0.0:{}"}}}}}})",
                     port);
}

// Zero translation with the unit quaternion, written w first.
constexpr const char* kIdentity = R"("pose": {"translation": [0, 0, 0], "quaternion": [1, 0, 0, 0]})";

// front has its configuration inline, while rear names a file. rear's file path is resolved
// against the rig file's directory, where configs/rear.json was written. Indices follow the array
// order.
TEST(Rig, ReadsSensorsConfigurationsAndPoses) {
  TempDir dir;
  fs::create_directories(fs::path(dir.path()) / "configs");
  dir.write("configs/rear.json", group(7002));
  const std::string path = dir.write("rig.json", fmt::format(R"({{"sensors": [
      {{"name": "front", "config": {},
        "pose": {{"translation": [1.5, 0.25, -0.5], "quaternion": [0.7071, 0, 0, 0.7071]}}}},
      {{"name": "rear", "config_file": "configs/rear.json",
        "pose": {{"translation": [-2, 0, 1], "quaternion": [0, 0, 0, 1]}}}}]}})",
                                                             group(7001)));
  const auto rig = Rig::load(path);
  ASSERT_TRUE(rig.ok()) << rig.error().chain();
  ASSERT_EQ(rig->size(), 2u);
  const RigSensor& front = rig->sensors()[0];
  const RigSensor& rear = rig->sensors()[1];
  EXPECT_EQ(front.name, "front");
  EXPECT_EQ(front.index, 0u);
  EXPECT_EQ(rear.name, "rear");
  EXPECT_EQ(rear.index, 1u);
  EXPECT_EQ(front.config.receiver.multicast.bind_addr, "0.0.0.0:7001");
  EXPECT_EQ(rear.config.receiver.multicast.bind_addr, "0.0.0.0:7002");
  EXPECT_EQ(front.pose.translation, (motion::Vector3{1.5, 0.25, -0.5}));

  // Normalised on reading; a quarter turn about z maps the sensor's x onto the vehicle's y.
  const motion::Quaternion q = front.pose.rotation;
  // The quaternion as written has a norm just under 1 (2·0.7071² ≈ 0.99998); after loading it is
  // exactly unit length to within 1e-15.
  EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0, 1e-15);
  const motion::Vector3 x = front.pose.to_vehicle_direction({1, 0, 0});
  EXPECT_NEAR(x[0], 0, 1e-12);
  EXPECT_NEAR(x[1], 1, 1e-12);
  // The quaternion [0, 0, 0, 1] is w = 0, z = 1, a half turn about z. It maps (1, 2, 3) to (−1,
  // −2, 3), and adding the translation (−2, 0, 1) gives (−3, −2, 4).
  const motion::Vector3 p = rear.pose.to_vehicle_point({1, 2, 3});  // half turn about z
  EXPECT_NEAR(p[0], -3, 1e-12);
  EXPECT_NEAR(p[1], -2, 1e-12);
  EXPECT_NEAR(p[2], 4, 1e-12);
  // Going into the vehicle frame and back must return the same direction.
  const motion::Vector3 back = rear.pose.to_sensor_direction(rear.pose.to_vehicle_direction({0.3, -0.4, 0.5}));
  EXPECT_NEAR(back[0], 0.3, 1e-12);
  EXPECT_NEAR(back[1], -0.4, 1e-12);
  EXPECT_NEAR(back[2], 0.5, 1e-12);
}

struct FailureCase {
  const char* what;
  std::string text;
  std::string error;  // a part of the whole cause chain
};

// Builds one sensor object; an empty rest gives an object with only the name.
std::string sensor(const std::string& name, const std::string& rest) {
  if (rest.empty()) return fmt::format(R"({{"name": "{}"}})", name);
  return fmt::format(R"({{"name": "{}", {}}})", name, rest);
}
std::string rig_of(const std::string& sensors) { return fmt::format(R"({{"sensors": [{}]}})", sensors); }
std::string posed(const std::string& name, int port, const std::string& pose) {
  return sensor(name, fmt::format(R"("config": {}, "pose": {})", group(port), pose));
}

// Builds n empty sensor objects. The count error is expected even though every object lacks a
// name, so the count is checked before any sensor's contents.
std::string many_sensors(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) list += i == 0 ? "{}" : ", {}";
  return rig_of(list);
}

// Parameter names may only hold letters, digits and underscores, so every other character becomes
// '_'.
std::string case_name(const ::testing::TestParamInfo<FailureCase>& param) {
  std::string name = param.param.what;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

class RigFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RigFailure, NamesTheSensorAndField) {
  const FailureCase& c = GetParam();
  TempDir dir;
  // from_json takes the scratch directory as the base against which config_file paths are
  // resolved.
  const auto rig = Rig::from_json(c.text, dir.path());
  ASSERT_FALSE(rig.ok()) << c.what;
  EXPECT_NE(rig.error().chain().find(c.error), std::string::npos) << c.what << "\n  got: " << rig.error().chain();
}

// A valid sensor `a` on port 7001. Rows use it first so that the fault lands in sensor 1 or
// clashes with it.
const std::string kGood = posed("a", 7001, R"({"translation": [0, 0, 0], "quaternion": [1, 0, 0, 0]})");

INSTANTIATE_TEST_SUITE_P(
    Table, RigFailure,
    ::testing::Values(
        FailureCase{"not JSON", "{\"sensors\": [", "syntax error"},
        FailureCase{"not an object", "[]", "expected an object with `sensors`, found an array"},
        FailureCase{"unknown top-level key", R"({"sensors": [], "vehicle": 1})",
                    "unknown field `vehicle`, expected `sensors`"},
        FailureCase{"repeated key", R"({"sensors": [], "sensors": []})", "duplicate field `sensors`"},
        FailureCase{"no sensors key", "{}", "missing field `sensors`"},
        FailureCase{"sensors not an array", R"({"sensors": {}})", "sensors: expected an array, found an object"},
        FailureCase{"no sensors", R"({"sensors": []})", "sensors: the rig has no sensors"},
        FailureCase{"sensor not an object", rig_of(kGood + ", 5"), "sensor 1: expected an object, found the number 5"},
        FailureCase{"no name", rig_of(R"({"config": {}})"), "sensor 0: missing field `name`"},
        FailureCase{"empty name", rig_of(sensor("", "")), "sensor 0: name: must not be empty"},
        FailureCase{"name not text", rig_of(R"({"name": 3})"), "sensor 0: name: expected a string, found the number 3"},
        FailureCase{"repeated name", rig_of(kGood + ", " + posed("a", 7002, "{}")),
                    "sensor 1: name: `a` is already the name of another sensor"},
        FailureCase{"unknown sensor key", rig_of(sensor("a", R"("config": {}, "posse": 1)")),
                    "sensor `a`: unknown field `posse`, expected `name`, `config`, `config_file`, `pose`"},
        FailureCase{"neither configuration", rig_of(sensor("a", kIdentity)),
                    "sensor `a`: needs exactly one of `config` (an object) and `config_file` (a path), found neither"},
        FailureCase{"both configurations", rig_of(sensor("a", R"("config": {}, "config_file": "c.json")")),
                    "found both"},
        FailureCase{"config not an object", rig_of(sensor("a", R"("config": "c.json")")),
                    "sensor `a`: config: expected an object, found the string \"c.json\""},
        FailureCase{"empty config path", rig_of(sensor("a", R"("config_file": "")")),
                    "sensor `a`: config_file: expected a non-empty path"},
        FailureCase{"no pose", rig_of(sensor("a", R"("config": {})")), "sensor `a`: missing field `pose`"},
        FailureCase{"pose key missing", rig_of(posed("a", 1, R"({"translation": [0, 0, 0]})")),
                    "sensor `a`: pose: missing field `quaternion`"},
        FailureCase{"unknown pose key", rig_of(posed("a", 1, R"({"rotation": [0, 0, 0]})")),
                    "sensor `a`: pose: unknown field `rotation`, expected `translation`, `quaternion`"},
        FailureCase{"short translation",
                    rig_of(posed("a", 1, R"({"translation": [0, 0], "quaternion": [1, 0, 0, 0]})")),
                    "sensor `a`: pose.translation: expected an array of 3 numbers, found an array of length 2"},
        FailureCase{"text in translation",
                    rig_of(posed("a", 1, R"({"translation": [0, "1", 0], "quaternion": [1, 0, 0, 0]})")),
                    "sensor `a`: pose.translation[1]: expected a number, found the string \"1\""},
        FailureCase{"overflowing translation",
                    rig_of(posed("a", 1, R"({"translation": [0, 0, 1e999], "quaternion": [1, 0, 0, 0]})")),
                    "number overflow parsing '1e999'"},
        FailureCase{"quaternion not unit",
                    rig_of(posed("a", 1, R"({"translation": [0, 0, 0], "quaternion": [1, 0, 0, 0.66]})")),
                    "sensor `a`: pose.quaternion: norm 1.19817 is not 1 (tolerance 0.001; the order is w, x, y, z)"},
        FailureCase{"zero quaternion",
                    rig_of(posed("a", 1, R"({"translation": [0, 0, 0], "quaternion": [0, 0, 0, 0]})")),
                    "sensor `a`: pose.quaternion: norm 0 is not 1"},
        FailureCase{"inline configuration wrong",
                    rig_of(sensor("a", std::string(R"("config": {"dsp": null}, )") + kIdentity)),
                    "sensor `a`: config: invalid type: null, expected struct DspConfig"},
        FailureCase{"inline configuration invalid",
                    rig_of(sensor("a", std::string(R"("config": {"receiver": {"batch_size": 1}}, )") + kIdentity)),
                    "sensor `a`: config: batch_size must be at least 2"},
        FailureCase{"configuration file missing",
                    rig_of(sensor("a", std::string(R"("config_file": "nope.json", )") + kIdentity)),
                    "sensor `a`: config_file: Failed to read config file: "},
        FailureCase{"shared endpoint",
                    rig_of(kGood + ", " +
                           sensor("b", R"("config": {"receiver": {"multicast": {"group_addr": "224.0.0.9", )"
                                       R"("bind_addr": "127.0.0.1:7001"}}}, )" +
                                           std::string(kIdentity))),
                    "sensor `b`: receives on 224.0.0.9:7001 like sensor `a`: the two sensors' datagrams would mix"},
        FailureCase{"deep nesting", R"({"sensors": )" + std::string(100, '[') + std::string(100, ']') + "}",
                    "nested deeper than 32 levels"},
        FailureCase{"too many sensors", many_sensors(65), "sensors: 65 sensors, at most 64 are allowed"},
        FailureCase{"too large", std::string(kMaxRigFileSize + 1, ' '), "the rig file is larger than 1048576 bytes"}),
    case_name);

TEST(Rig, FileErrorsNameTheFile) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.json";
  // A missing file keeps its path in the top message, and the operating system's text appears
  // further down the chain.
  auto rig = Rig::load(missing);
  ASSERT_FALSE(rig.ok());
  EXPECT_EQ(rig.error().message(), "Failed to read rig file: " + missing);
  EXPECT_NE(rig.error().chain().find("No such file"), std::string::npos) << rig.error().chain();

  const std::string bad = dir.write("bad.json", rig_of(sensor("a", "")));
  rig = Rig::load(bad);
  ASSERT_FALSE(rig.ok());
  // The whole chain joins each level with ": ", from the file path down to the sensor's own error.
  EXPECT_EQ(rig.error().chain(), "Invalid rig file: " + bad +
                                     ": sensor `a`: needs exactly one of `config` (an object) and `config_file` (a "
                                     "path), found neither");
}

}  // namespace
}  // namespace halvex::rig
