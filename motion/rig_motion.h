// The vehicle's linear and angular velocity from the radial velocities of
// several sensors on it, each at a known pose (motion/pose.h).
//
// Sensor i sees its own velocity Rᵢᵀ(v + ω × rᵢ) in its axes, so a static
// point in direction d (sensor axes) has v_r = -(Rᵢd)·v - (rᵢ × Rᵢd)·ω.
// Each sensor's frame first goes through the single-sensor estimate (robust
// static majority, moving mask); its least-squares information about its
// own velocity (Σ d·dᵀ/σ² over its static points, the inverse of the
// estimate's covariance) then enters the 6x6 normal equations of the
// vehicle's v and ω. The combination is exact for the point-level least
// squares, so the joint solve costs nothing per point.
//
// What the sensors cannot see is said, never answered with a number:
// - One sensor gives no angular velocity at all.
// - Two sensors leave the rotation about the line through both origins
//   unobservable (it changes neither sensor's velocity); more sensors on
//   one line, likewise.
// Each unobservable rotation is taken up by the vehicle axis it leans on
// most (roll for a front and a rear sensor), whose rate is taken as zero
// (vehicles rarely roll or pitch for long; a rig that must see it needs a
// sensor off that line) and reported NaN and flagged; the other axes and
// the linear velocity are solved under that assumption. An axis is
// reported when it leans on the unobservable rotations by at most
// `axis_tolerance` (sine of the angle): yaw rate is observable for a
// baseline that is not far from horizontal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "motion/motion.h"
#include "motion/pose.h"

namespace halvex::motion {

// Sensors a joint estimate takes at most (bits of RigMotionEstimate::sensors_used).
inline constexpr std::size_t kMaxRigMotionSensors = 64;

using Matrix6 = std::array<double, 36>;  // row-major; (v, ω)

// One sensor's frame; a missing sensor has no points (present = false).
struct RigFrame {
  bool present = false;
  PointView points;
  std::int64_t frame_time_ns = 0;
  // Where to write the sensor's moving mask (same length as `points`), or empty.
  std::span<bool> moving;
};

struct RigMotionOptions {
  EstimateOptions sensor;  // each sensor's own estimate
  MovingOptions moving;    // each sensor's moving mask
  // rad/s: a rotation direction less certain than this is unobservable.
  double max_angular_sigma = 0.01;
  // How far (sine of the angle) an axis may lean on the unobservable
  // rotations and still be reported; see the opening comment.
  double axis_tolerance = 0.1;
};

// What happened to one sensor's frame.
enum class RigSensorStatus : std::uint8_t {
  Used,        // its estimate entered the joint solve
  Missing,     // no frame
  Failed,      // its estimate failed (e.g. no valid points)
  Degenerate,  // too few points or no consensus: left out
};

// "used", "no frame", "failed" or "degenerate".
std::string_view to_string(RigSensorStatus status) noexcept;

struct RigMotionEstimate {
  Vector3 velocity{};                        // m/s, vehicle axes, at the vehicle's origin
  Vector3 angular_velocity{};                // rad/s, vehicle axes; NaN where unobservable
  Matrix6 covariance{};                      // of (v, ω); huge along what the sensors cannot see
  std::array<bool, 3> angular_observable{};  // per axis of angular_velocity (x roll, y pitch, z yaw)
  // The unobservable rotation directions (unit, vehicle axes): the first
  // `unobservable_rotations` entries.
  std::size_t unobservable_rotations = 3;
  std::array<Vector3, 3> unobservable_axes{};
  // What an unobservable rotation does to `velocity`: a true rotation of
  // 1 rad/s about unobservable_axes[k] would change the vehicle's velocity
  // by unobservable_velocity[k] (m/s) without changing any sensor's
  // measurement (e.g. about 0.5 m/s per rad/s of roll for two sensors half
  // a metre above the origin; the lever arm of the one sensor's mount).
  std::array<Vector3, 3> unobservable_velocity{};
  std::int64_t time_ns = 0;        // mean of the used sensors' reference times
  std::uint64_t sensors_used = 0;  // bit i: sensor i entered the solve
  std::size_t sensor_count = 0;    // sensors used
  std::size_t valid_count = 0;     // over the used sensors
  std::size_t static_count = 0;    // over the used sensors
  double residual_rms = 0;         // m/s, over the used sensors' static points
  // How well the sensors' own velocities agree with one rigid motion:
  // Σ of their weighted residuals² (chi-square) and its degrees of freedom
  // (0 when the sensors only just determine the motion). A large value per
  // degree of freedom points at a wrong pose or a sensor's bad frame.
  double consistency_chi2 = 0;
  std::size_t consistency_dof = 0;
  Degeneracy degeneracy = Degeneracy::None;  // of the linear velocity
  Vector3 weak_direction{};                  // of the linear velocity, when WeakGeometry

  bool degenerate() const noexcept { return degeneracy != Degeneracy::None; }
  bool yaw_rate_observable() const noexcept { return angular_observable[2]; }
  bool any_rotation_observable() const noexcept { return unobservable_rotations < 3; }
};

// Reusable buffers: each sensor's workspace and estimate. One per thread.
class RigMotionWorkspace {
 public:
  MotionWorkspace& sensor_workspace() noexcept { return workspace_; }
  // After an estimate: sensor i's status and (when it has one) its own estimate.
  RigSensorStatus status(std::size_t i) const noexcept { return status_[i]; }
  const std::optional<MotionEstimate>& sensor_estimate(std::size_t i) const noexcept { return estimates_[i]; }
  std::size_t size() const noexcept { return status_.size(); }

 private:
  friend Result<RigMotionEstimate> estimate_rig_motion(std::span<const RigFrame>, std::span<const Pose>,
                                                       const RigMotionOptions&, RigMotionWorkspace&);
  MotionWorkspace workspace_;
  std::vector<RigSensorStatus> status_;
  std::vector<std::optional<MotionEstimate>> estimates_;
};

// The vehicle's motion from one frame per sensor (frames[i] belongs to
// poses[i]). Fails when the lengths differ, there are no sensors or more
// than kMaxRigMotionSensors, an option is out of range, a pose is not
// finite or its quaternion not of unit norm, or no sensor's frame gives a
// usable estimate (the text says why for each).
Result<RigMotionEstimate> estimate_rig_motion(std::span<const RigFrame> frames, std::span<const Pose> poses,
                                              const RigMotionOptions& options, RigMotionWorkspace& workspace);

// The velocity a sensor at `pose` has, in its own axes, when the vehicle
// moves at v with angular velocity ω: Rᵀ(v + ω × t).
Vector3 sensor_velocity(const Pose& pose, const Vector3& v, const Vector3& omega) noexcept;

}  // namespace halvex::motion
