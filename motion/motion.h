// What one frame's radial velocities say about the sensor's own motion: its
// velocity (estimated robustly from the static world), which points move,
// and the frame corrected for the motion during the scan (deskew).
//
// Conventions, the frames' own:
// - Sensor axes: x forward, y left, z up; positions in metres.
// - Radial velocity is the rate of change of range: negative = approaching.
//   A static point at unit direction d, seen from a sensor moving at v
//   (sensor axes), has radial velocity -d·v. A sensor driving forward at
//   10 m/s sees the wall ahead at -10 m/s.
// - Rotation is unobservable from the radial velocities of one sensor
//   (d·(ω×p) = 0): an angular velocity is only ever an input (e.g. an IMU's).
// - Times are nanoseconds. A point's time is its offset from the frame time;
//   the estimate's reference time is the frame time plus
//   `reference_offset_ns` (by default the middle of the valid points' time
//   span), on the frame's clock.
//
// Everything is deterministic (the same frame and options give the same
// bits) and allocates nothing per point: the buffers live in a
// MotionWorkspace that grows to the largest frame seen and is reused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "motion/point_view.h"

namespace halvex::motion {

using Vector3 = std::array<double, 3>;
using Matrix3 = std::array<double, 9>;  // row-major

// Whether the velocity may change during the scan: v(t) = v + a·(t − t_ref).
// A sensor that sweeps azimuth in time sees a forward acceleration much as
// it sees a lateral velocity: without the term an acceleration biases the
// lateral velocity (27 cm/s at 3 m/s² over a 100 ms, 60° sweep); with it,
// the lateral velocity is less certain (about 1.6 cm/s at 2 cm/s noise),
// which the covariance reports.
enum class AccelerationModel : std::uint8_t {
  Auto,    // fitted when the frame shows it (a significance test); constant velocity otherwise
  Never,   // constant velocity over the scan
  Always,  // always fitted (noisier at constant speed)
};

struct EstimateOptions {
  AccelerationModel acceleration = AccelerationModel::Auto;
  // Auto fits the acceleration when a·Cov(a)⁻¹·a exceeds this (chi-square,
  // 3 degrees of freedom; 25 is a chance of about 2e-5 at constant speed).
  double acceleration_significance = 25.0;
  // The time the velocity refers to, as an offset from the frame time (ns);
  // by default the middle of the valid points' time span.
  std::optional<std::int64_t> reference_offset_ns;
  // Fewer valid points than this: flagged degenerate (an estimate is still
  // made from three or more).
  std::size_t min_valid_points = 50;
  // A component whose standard deviation (from the reported covariance)
  // exceeds this, m/s, is too weak to trust: flagged degenerate.
  double max_velocity_sigma = 0.05;
  // A direction spread below this (smallest eigenvalue of the mean of d·dᵀ
  // over the static points; 1/3 for a full sphere) leaves a component
  // unobservable whatever the noise: flagged degenerate.
  double min_direction_spread = 1e-4;
  // Points within this of a candidate velocity's prediction (m/s) count for
  // it when the static majority is searched for.
  double consensus_threshold = 0.15;
  // Static points are those within this many residual standard deviations
  // of the fit (plus the fit's own uncertainty).
  double static_sigmas = 3.5;
  // The smallest residual noise (m/s) the static gate assumes, so that a
  // noise-free frame does not gate on float rounding.
  double noise_floor = 0.002;
};

// Why an estimate is not to be trusted.
enum class Degeneracy : std::uint8_t {
  None,
  TooFewPoints,  // fewer valid points than min_valid_points
  WeakGeometry,  // a velocity component is (nearly) unobservable: see weak_direction
  NoConsensus,   // no group of points agrees on one velocity (fewer static points than a tenth of the valid)
};

// A short English description, e.g. "weak geometry".
std::string_view to_string(Degeneracy reason) noexcept;

struct MotionEstimate {
  Vector3 velocity{};                   // m/s, sensor axes, at the reference time
  Matrix3 covariance{};                 // of velocity, (m/s)²; huge along a component the frame cannot see
  std::optional<Vector3> acceleration;  // m/s², when fitted
  Matrix3 acceleration_covariance{};    // (m/s²)², when fitted
  std::int64_t frame_time_ns = 0;       // as given to estimate_motion
  std::int64_t reference_offset_ns = 0;
  std::size_t valid_count = 0;   // valid points with finite fields
  std::size_t static_count = 0;  // points the final fit used
  double residual_rms = 0;       // m/s, of the static points' radial velocity residuals
  Degeneracy degeneracy = Degeneracy::None;
  Vector3 weak_direction{};  // unit vector of the least observable velocity component

  bool degenerate() const noexcept { return degeneracy != Degeneracy::None; }
  // The reference time on the frame's clock.
  std::int64_t time_ns() const noexcept { return frame_time_ns + reference_offset_ns; }
  // The sensor velocity at `offset_ns` after the frame time (with the
  // acceleration when fitted).
  Vector3 velocity_at(std::int64_t offset_ns) const noexcept;
};

// A one-line description of a degenerate estimate ("" for a sound one), e.g.
// "weak geometry: the velocity along (0.00, 0.00, 1.00) is unobservable (sigma 0.31 m/s)".
std::string describe_degeneracy(const MotionEstimate& estimate);

// Reusable buffers of the estimate. One per thread; it keeps the capacity of
// the largest frame seen.
class MotionWorkspace {
 public:
  MotionWorkspace();
  ~MotionWorkspace();
  MotionWorkspace(MotionWorkspace&&) noexcept;
  MotionWorkspace& operator=(MotionWorkspace&&) noexcept;

  struct Buffers;
  Buffers& buffers() noexcept { return *buffers_; }

 private:
  std::unique_ptr<Buffers> buffers_;
};

// Fails with the text estimate_motion gives for an option out of its range.
Status check_options(const EstimateOptions& options);

// Estimates the sensor's velocity from one frame's points. Invalid points
// (drop reason other than 1) are ignored whatever their fields hold, and so
// are valid points no sensor measures (at the origin, beyond 100 km, or
// faster than 1000 m/s): they count as valid, never as moving. Fails
// with a clear text for a frame without points ("the frame has no points"),
// without valid points ("none of the frame's N points is valid"), an invalid
// options value, or a valid point with a non-finite field ("valid point 12
// has a non-finite radial velocity"). A frame the geometry or point count
// cannot pin down gives an estimate flagged degenerate, never a confident one.
Result<MotionEstimate> estimate_motion(const PointView& points, std::int64_t frame_time_ns,
                                       const EstimateOptions& options, MotionWorkspace& workspace);
// The same with a workspace of its own (allocates per call).
Result<MotionEstimate> estimate_motion(const PointView& points, std::int64_t frame_time_ns,
                                       const EstimateOptions& options = {});

struct MovingOptions {
  // Moving when |v_r + d·v(t)| exceeds sigmas·σ + range_coefficient·range
  // + the fit's own uncertainty along d (√(dᵀ·Cov·d)), and at least
  // min_threshold; σ is the estimate's residual_rms.
  double sigmas = 5.0;
  double min_threshold = 0.05;      // m/s
  double range_coefficient = 0.0;   // m/s per metre of range
  std::optional<double> threshold;  // m/s: replaces sigmas·σ and min_threshold
  bool include_uncertainty = true;  // add √(dᵀ·Cov·d)
};

// Writes one flag per point into `moving` (same length as `points`): true
// where the point's radial velocity disagrees with the static world as the
// estimate predicts it. Invalid points and points with non-finite fields are
// never moving. Returns the number of moving points, or fails when the
// lengths differ or an option is negative or not finite.
Result<std::size_t> mark_moving(const PointView& points, const MotionEstimate& estimate, std::span<bool> moving,
                                const MovingOptions& options = {});

// Both at once, the mask reusing the estimate's own per-point work (about
// half the cost of the two calls): the estimate, and in `moving` (same
// length as `points`) the flags mark_moving would write, bit for bit.
struct MarkedEstimate {
  MotionEstimate estimate;
  std::size_t moving_count = 0;
};
Result<MarkedEstimate> estimate_and_mark(const PointView& points, std::int64_t frame_time_ns, std::span<bool> moving,
                                         MotionWorkspace& workspace, const EstimateOptions& options = {},
                                         const MovingOptions& moving_options = {});

// The radial velocity residual v_r + d·v(t) of one point under the estimate
// (what mark_moving thresholds); NaN for a point at the origin.
double radial_residual(const PointView& points, std::size_t i, const MotionEstimate& estimate) noexcept;

struct DeskewOptions {
  // The sensor's angular velocity (rad/s, sensor axes), constant over the
  // scan; none: no rotation.
  std::optional<Vector3> angular_velocity;
  // The time to move the points to, as an offset from the frame time (ns);
  // by default the estimate's reference time.
  std::optional<std::int64_t> target_offset_ns;
};

// Moves every valid point with finite coordinates to where the sensor
// would have seen it at the target time: p' = R(ω·Δt)·p + c(Δt), Δt the
// point's time minus the target time and c the sensor's displacement over
// Δt (velocity, acceleration when fitted, turned with the rotation). Radial
// velocity, time and every other field stay as they are; invalid points are
// left untouched. Fails for a non-finite angular velocity or estimate.
Status deskew(const MutablePointView& points, const MotionEstimate& estimate, const DeskewOptions& options = {});
// The same from `in` into `out` in one pass: every record copied, the valid
// ones moved. The two need the same length and layout; they may be the
// same records, not overlapping otherwise.
Status deskew(const PointView& in, const MutablePointView& out, const MotionEstimate& estimate,
              const DeskewOptions& options = {});

}  // namespace halvex::motion
