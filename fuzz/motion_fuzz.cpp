// The C motion entry points on arbitrary points, options and motions: every
// call returns one of its codes, a sound estimate is finite, a tracker gives
// each frame's own estimate beside a finite joint one, the mask never marks
// an invalid point, deskew changes nothing but valid positions, and the
// joint estimate of two sensors never reports a rotation it cannot see.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "halvex/motion.h"

namespace {

// A little reader of the input's leading bytes.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  template <typename T>
  T take() {
    T value{};
    const std::size_t n = size_ < sizeof(T) ? size_ : sizeof(T);
    std::memcpy(&value, data_, n);
    data_ += n;
    size_ -= n;
    return value;
  }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

void check_at(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "motion_fuzz: the check on line %d failed\n", line);
  std::abort();
}
#define check(condition) check_at((condition), __LINE__)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const std::uint8_t flags = in.take<std::uint8_t>();
  HalvexMotionOptions options;
  halvex_motion_default_options(&options);
  options.acceleration = flags % 4;  // 3 is out of range
  options.has_reference_offset = (flags & 4) != 0;
  if (options.has_reference_offset) options.reference_offset_ns = in.take<std::int32_t>();
  if (flags & 8) options.consensus_threshold = in.take<double>();
  if (flags & 16) options.min_valid_points = in.take<std::uint8_t>();

  // The rest is points; with flags & 32 every point is made valid.
  const std::size_t count = in.size() / sizeof(HalvexPoint);
  std::vector<HalvexPoint> points(count);
  if (count > 0) std::memcpy(points.data(), in.data(), count * sizeof(HalvexPoint));
  if (flags & 32) {
    for (HalvexPoint& p : points) p.drop_reason = 1;
  }

  HalvexMotion motion{};
  const std::int32_t code = halvex_motion_estimate(points.data(), count, 0, &options, &motion);
  check(code == HALVEX_MOTION_OK || code == HALVEX_MOTION_ERROR_NOT_FINITE || code == HALVEX_MOTION_ERROR_EMPTY_FRAME ||
        code == HALVEX_MOTION_ERROR_NO_VALID_POINTS || code == HALVEX_MOTION_ERROR_BAD_OPTION);
  check(halvex_motion_last_error() != nullptr);
  if (code != HALVEX_MOTION_OK) {
    // A motion from the input's own bytes, NaNs and all.
    std::memcpy(&motion, data, size < sizeof motion ? size : sizeof motion);
    motion.has_acceleration = (flags & 64) != 0;
  } else {  // an estimate is finite, degenerate or not
    for (double v : motion.velocity) check(std::isfinite(v));
    check(std::isfinite(motion.residual_rms));
  }

  // The same frame twice through a tracker, 100 ms apart.
  HalvexMotionTracker* tracker = nullptr;
  const std::int32_t created = halvex_motion_tracker_create(&options, 200'000'000, &tracker);
  check(created == HALVEX_MOTION_OK || (created == HALVEX_MOTION_ERROR_BAD_OPTION && code != HALVEX_MOTION_OK));
  if (created == HALVEX_MOTION_OK) {
    for (std::uint64_t k = 0; k < 2; ++k) {
      HalvexMotion joint{}, single{};
      std::int32_t frames = 0;
      const std::int32_t added = halvex_motion_tracker_add(
          tracker, points.data(), count, static_cast<std::int64_t>(k) * 100'000'000, k, &joint, &single, &frames);
      check(added == code);
      if (added != HALVEX_MOTION_OK) continue;
      check(frames == 1 || (k == 1 && frames == 2));
      for (int i = 0; i < 3; ++i) check(single.velocity[i] == motion.velocity[i] && std::isfinite(joint.velocity[i]));
    }
    halvex_motion_tracker_free(tracker);
  }

  std::unique_ptr<bool[]> moving(new bool[count + 1]);
  std::size_t moving_count = 0;
  const std::int32_t masked =
      halvex_motion_moving_mask(points.data(), count, &motion, nullptr, moving.get(), count, &moving_count);
  check(masked == HALVEX_MOTION_OK || (code != HALVEX_MOTION_OK && masked == HALVEX_MOTION_ERROR_NOT_FINITE));
  if (masked == HALVEX_MOTION_OK) {
    std::size_t marked = 0;
    for (std::size_t i = 0; i < count; ++i) {
      check(!moving[i] || points[i].drop_reason == 1);
      marked += moving[i];
    }
    check(marked == moving_count);
  }

  // Both at once agree with the two calls.
  if (code == HALVEX_MOTION_OK) {
    std::unique_ptr<bool[]> together(new bool[count + 1]);
    HalvexMotion both{};
    std::size_t both_count = 0;
    check(halvex_motion_estimate_and_mark(points.data(), count, 0, &options, nullptr, &both, together.get(), count,
                                          &both_count) == HALVEX_MOTION_OK);
    check(std::memcmp(&both, &motion, sizeof both) == 0);
    check(both_count == moving_count && std::memcmp(together.get(), moving.get(), count) == 0);
  }

  // The points as two sensors' frames on one vehicle (the first half, or
  // none, for the front one): the joint estimate's code is one of its own,
  // what it reports is finite where observable and NaN where not.
  {
    HalvexPose poses[2] = {{{1.5, 0.0, 0.5}, {1, 0, 0, 0}, {}}, {{-1.5, 0.2, 0.6}, {0, 0, 0, 1}, {}}};
    const std::size_t half = count / 2;
    const HalvexRigFrame front{points.data(), half, 0, nullptr};
    const HalvexRigFrame rear{points.data() + half, count - half, 50'000'000, moving.get()};
    const HalvexRigFrame* frames[2] = {(flags & 1) ? nullptr : &front, &rear};
    HalvexRigMotionOptions rig_options;
    halvex_motion_default_rig_options(&rig_options);
    rig_options.sensor = options;
    HalvexRigMotion joint{};
    const std::int32_t rig_code = halvex_motion_estimate_poses(poses, frames, 2, &rig_options, &joint);
    check(rig_code == HALVEX_MOTION_OK || rig_code == HALVEX_MOTION_ERROR_NO_USABLE_SENSOR ||
          rig_code == HALVEX_MOTION_ERROR_BAD_OPTION);
    if (rig_code == HALVEX_MOTION_OK) {
      check(joint.sensor_count >= 1 && joint.sensor_count <= 2 && (joint.sensors_used & ~std::uint64_t{3}) == 0);
      for (int i = 0; i < 3; ++i) {
        check(std::isfinite(joint.velocity[i]));
        check(joint.angular_observable[i] == std::isfinite(joint.angular_velocity[i]));
      }
      check(joint.sensor_count == 2 || joint.unobservable_rotations == 3);
    }
    poses[1].quaternion[0] = 0.5;  // no longer of unit norm
    const std::int32_t skewed = halvex_motion_estimate_poses(poses, frames, 2, &rig_options, &joint);
    check(skewed == HALVEX_MOTION_ERROR_BAD_POSE || (skewed == rig_code && rig_code == HALVEX_MOTION_ERROR_BAD_OPTION));
  }

  std::vector<HalvexPoint> out(count);
  const double turn[3] = {0.1, -0.2, (flags & 128) ? 30.0 : 0.5};
  const std::int32_t moved = halvex_motion_deskew(points.data(), count, &motion, turn, out.data(), count);
  check(moved == HALVEX_MOTION_OK || moved == HALVEX_MOTION_ERROR_NOT_FINITE);
  if (moved == HALVEX_MOTION_OK) {
    for (std::size_t i = 0; i < count; ++i) {
      HalvexPoint expected = points[i];
      if (expected.drop_reason == 1) expected.x = out[i].x, expected.y = out[i].y, expected.z = out[i].z;
      check(std::memcmp(&expected, &out[i], sizeof expected) == 0);
    }
  }
  return 0;
}
