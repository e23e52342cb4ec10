// The ground truth file: one JSON line per frame, written under a partial
// name and renamed only when complete.
#include "sim/truth_file.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/simulated_drive.h"

namespace halvex::sim {
namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX in place, so it needs the string's mutable buffer. The directory and
// everything written into it are removed when the object goes out of scope.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "halvex_truth_XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Runs a street scene with acceleration and yaw rate 0.2 and collects up to `frames` truths. It
// stops early when `next` fails, so callers check the returned size.
std::vector<FrameTruth> drive_truths(int frames) {
  SensorSimulatorConfig config;
  config.ramps_per_frame = 512;
  config.motion.velocity = {8, 0.5, 0};
  config.motion.acceleration = {1, 0, 0};
  config.motion.yaw_rate = 0.2;
  // This start time is beyond the 32-bit range, so the time_ns check below covers the full 64-bit
  // field.
  config.start_time_ns = 1'750'000'000'000'000'000ull;
  auto drive = SimulatedDrive::create(Scene::street({8, false}), config);
  std::vector<FrameTruth> truths;
  // The frame and the truth are reused on each call to `next`; each truth is stored by copy with
  // push_back.
  HalvexFrameWrapper frame;
  FrameTruth truth;
  for (int k = 0; k < frames; ++k) {
    if (!drive.value()->next(frame, truth).ok()) break;
    truths.push_back(truth);
  }
  return truths;
}

// Each line is parsed as its own JSON document; a malformed line throws and fails the test.
std::vector<nlohmann::json> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST(TruthFile, OneLinePerFrameWithEveryHitRay) {
  const std::vector<FrameTruth> truths = drive_truths(3);
  ASSERT_EQ(truths.size(), 3u);
  // The same truths are written once without and once with per-point data.
  for (const bool with_points : {false, true}) {
    TempDir dir;
    const fs::path path = dir.path / "truth.jsonl";
    auto file = TruthFile::create(path, with_points);
    ASSERT_TRUE(file.ok()) << file.error().chain();
    for (const FrameTruth& truth : truths) ASSERT_TRUE(file->write(truth).ok());
    // Until commit, the data exists only under the ".part" name.
    EXPECT_FALSE(fs::exists(path)) << "not under its final name before it is complete";
    ASSERT_TRUE(file->commit().ok());
    // After commit the partial file is gone rather than left beside the final one.
    EXPECT_FALSE(fs::exists(dir.path / "truth.jsonl.part"));
    const std::vector<nlohmann::json> lines = read_lines(path);
    ASSERT_EQ(lines.size(), truths.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const nlohmann::json& line = lines[k];
      const FrameTruth& truth = truths[k];
      EXPECT_EQ(line["frame_count"].get<std::uint64_t>(), truth.frame_count);
      EXPECT_EQ(line["time_ns"].get<std::int64_t>(), truth.time_ns);
      EXPECT_NEAR(line["velocity"][0].get<double>(), truth.sensor.velocity.x, 1e-6);
      EXPECT_NEAR(line["yaw_rate"].get<double>(), 0.2, 1e-6);
      EXPECT_EQ(line["hits"].get<std::size_t>(), truth.hits());
      EXPECT_EQ(line["moving"].get<std::size_t>(), truth.moving_hits());
      // The objects' point counts add up to the moving hits, so every moving hit is counted in
      // exactly one object.
      std::size_t object_points = 0;
      for (const nlohmann::json& object : line["objects"]) object_points += object["points"].get<std::size_t>();
      EXPECT_EQ(object_points, truth.moving_hits());
      ASSERT_EQ(line.contains("points"), with_points);
      if (!with_points) continue;
      // Per-point data is stored as parallel arrays. Entry j belongs to the j-th ray that hit, in
      // ray order, and misses get no entry.
      const nlohmann::json& points = line["points"];
      std::size_t j = 0;
      for (const RayTruth& ray : truth.rays) {
        if (!ray.hit) continue;
        ASSERT_LT(j, points["point_index"].size());
        EXPECT_EQ(points["point_index"][j].get<std::uint32_t>(), ray.point_index);
        EXPECT_EQ(points["moving"][j].get<int>(), ray.moving ? 1 : 0);
        EXPECT_EQ(points["object"][j].get<int>(), ray.object);
        EXPECT_NEAR(points["reference_position"][j][1].get<double>(), ray.reference_position.y, 1e-5);
        EXPECT_NEAR(points["radial_velocity"][j].get<double>(), ray.radial_velocity, 1e-6);
        ++j;
      }
      // Reaching the array length shows that no entries exist beyond the hit rays.
      EXPECT_EQ(j, points["moving"].size());
    }
  }
}

TEST(TruthFile, LeavesNothingBehindUnlessCommitted) {
  const std::vector<FrameTruth> truths = drive_truths(1);
  TempDir dir;
  const fs::path path = dir.path / "truth.jsonl";
  {
    auto file = TruthFile::create(path, true);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write(truths.at(0)).ok());
    // A second writer of the same file is refused, naming the file.
    auto second = TruthFile::create(path, true);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().chain().find(path.string() + ".part"), std::string::npos) << second.error().chain();
  }
  // Neither writer committed, so no final file and no partial file remain.
  EXPECT_TRUE(fs::is_empty(dir.path));
  // A missing parent directory makes create fail, and the error names the partial path it tried to
  // open.
  auto nowhere = TruthFile::create(dir.path / "missing" / "truth.jsonl", false);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_NE(nowhere.error().chain().find("missing/truth.jsonl.part"), std::string::npos) << nowhere.error().chain();
}

}  // namespace
}  // namespace halvex::sim
