// The motion layer for the halvex package: the sensor's velocity and the
// moving mask of one frame, and its points corrected for the motion.
// halvex.estimate_motion and halvex.deskew (python/halvex/_motion.py) wrap
// these two functions.
#include "motion/motion.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "frame/spherical.h"
#include "motion/rig_motion.h"
#include "python/frame.h"
#include "python/native/registration.h"
#include "rig/rig.h"

namespace halvex::python::native {

namespace py = pybind11;

namespace {

// Maps the acceleration keyword onto the enum by exact, case-sensitive comparison. Anything else,
// such as "Auto" or an empty string, raises ValueError quoting the text given, before any
// estimation work starts.
motion::AccelerationModel acceleration_model(const std::string& name) {
  if (name == "auto") return motion::AccelerationModel::Auto;
  if (name == "never") return motion::AccelerationModel::Never;
  if (name == "always") return motion::AccelerationModel::Always;
  throw py::value_error(fmt::format("acceleration must be \"auto\", \"never\" or \"always\", not \"{}\"", name));
}

// A row-major N x N matrix (a 3 x 3 sensor or a 6 x 6 rig covariance) as a NumPy array.
template <std::size_t N>
py::array_t<double> matrix(const std::array<double, N * N>& m) {
  // Element (r, c) is read from index N*r + c of the flat array, so for N = 3 the entry in row 1,
  // column 2 comes from m[5]. The unchecked proxy skips bounds checks, which is sound because r
  // and c stay below N.
  constexpr auto n = static_cast<py::ssize_t>(N);
  py::array_t<double> out(std::vector<py::ssize_t>{n, n});
  auto o = out.mutable_unchecked<2>();
  for (py::ssize_t r = 0; r < n; ++r) {
    for (py::ssize_t c = 0; c < n; ++c) o(r, c) = m[static_cast<std::size_t>(n * r + c)];
  }
  return out;
}

// Starts from a default-constructed EstimateOptions and overwrites each member that has a keyword,
// so any member without one keeps its default. Both estimate and estimate_rig build their
// per-sensor options here, so the two bindings read the shared keywords identically.
motion::EstimateOptions estimate_options(const std::string& acceleration, double acceleration_significance,
                                         std::optional<std::int64_t> reference_offset_ns, std::size_t min_valid_points,
                                         double max_velocity_sigma, double min_direction_spread,
                                         double consensus_threshold, double static_sigmas, double noise_floor) {
  motion::EstimateOptions options;
  options.acceleration = acceleration_model(acceleration);
  options.acceleration_significance = acceleration_significance;
  options.reference_offset_ns = reference_offset_ns;
  options.min_valid_points = min_valid_points;
  options.max_velocity_sigma = max_velocity_sigma;
  options.min_direction_spread = min_direction_spread;
  options.consensus_threshold = consensus_threshold;
  options.static_sigmas = static_sigmas;
  options.noise_floor = noise_floor;
  return options;
}

// moving_threshold stays an optional: None from Python arrives as an empty optional and is passed
// on as such, not replaced by a number.
motion::MovingOptions moving_options(double sigmas, double min_threshold, double range_coefficient,
                                     std::optional<double> threshold) {
  motion::MovingOptions options;
  options.sigmas = sigmas;
  options.min_threshold = min_threshold;
  options.range_coefficient = range_coefficient;
  options.threshold = threshold;
  return options;
}

// A three-component vector becomes a plain Python tuple (x, y, z), not a NumPy array.
py::tuple vector(const motion::Vector3& v) { return py::make_tuple(v[0], v[1], v[2]); }

// Whole seconds are scaled to nanoseconds and the nanosecond part is added, in signed 64-bit, so a
// header of 12 s and 500 ns gives 12'000'000'500.
std::int64_t frame_time_ns_of(const HalvexFrameWrapper& frame) {
  return frame.header.timestamp_seconds * 1'000'000'000 + static_cast<std::int64_t>(frame.header.timestamp_nanoseconds);
}

// Both option sets are built first, so a bad acceleration name fails before any allocation. Then
// the boolean mask array is allocated, estimate_and_mark runs with the GIL released, and the
// estimate becomes a dict. Every key is present whatever the outcome, with None where the estimate
// carries no acceleration.
py::dict estimate(const HalvexFrameWrapper& frame, const std::string& acceleration, double acceleration_significance,
                  std::optional<std::int64_t> reference_offset_ns, std::size_t min_valid_points,
                  double max_velocity_sigma, double min_direction_spread, double consensus_threshold,
                  double static_sigmas, double noise_floor, double moving_sigmas, double moving_min_threshold,
                  double moving_range_coefficient, std::optional<double> moving_threshold) {
  const motion::EstimateOptions options =
      estimate_options(acceleration, acceleration_significance, reference_offset_ns, min_valid_points,
                       max_velocity_sigma, min_direction_spread, consensus_threshold, static_sigmas, noise_floor);
  const motion::MovingOptions marking =
      moving_options(moving_sigmas, moving_min_threshold, moving_range_coefficient, moving_threshold);

  const std::int64_t frame_time_ns = frame_time_ns_of(frame);
  // The NumPy mask is made while the GIL is held, one entry per point. estimate_and_mark writes
  // straight into its buffer through the span, so the array returned under "moving" needs no copy.
  py::array_t<bool> moving(static_cast<py::ssize_t>(frame.points.size()));
  std::span<bool> mask(moving.mutable_data(), frame.points.size());
  // Held in an optional so the result can be created inside the GIL-released block and still be
  // read after it.
  std::optional<Result<motion::MarkedEstimate>> marked;
  {
    // Python objects must not be touched while the GIL is released, so a failure is only turned
    // into an exception after this block ends and the GIL is back.
    py::gil_scoped_release release;
    // The buffers grow to the largest frame a thread has seen and stay.
    thread_local motion::MotionWorkspace workspace;
    marked.emplace(motion::estimate_and_mark(motion::PointView(std::span<const PointDataWrapper>(frame.points)),
                                             frame_time_ns, mask, workspace, options, marking));
  }
  // A failed estimate becomes ValueError carrying the whole error chain, and no dict is returned.
  if (!marked->ok()) throw py::value_error(marked->error().chain());
  const motion::MotionEstimate& e = marked->value().estimate;
  py::dict d;
  d["velocity"] = vector(e.velocity);
  d["covariance"] = matrix<3>(e.covariance);
  // When the estimate carries no acceleration, both the acceleration and its covariance are None,
  // so the keys exist in either case.
  d["acceleration"] = e.acceleration ? py::object(vector(*e.acceleration)) : py::none();
  d["acceleration_covariance"] = e.acceleration ? py::object(matrix<3>(e.acceleration_covariance)) : py::none();
  d["frame_time_ns"] = e.frame_time_ns;
  d["time_ns"] = e.time_ns();
  d["moving"] = moving;
  // moving_count comes from the marking step, while static_count and valid_count come from the
  // estimate itself.
  d["moving_count"] = marked->value().moving_count;
  d["static_count"] = e.static_count;
  d["valid_count"] = e.valid_count;
  d["residual_rms"] = e.residual_rms;
  d["degenerate"] = e.degenerate();
  d["reason"] = motion::describe_degeneracy(e);
  d["weak_direction"] = vector(e.weak_direction);
  return d;
}

// The vehicle's motion from one frame per sensor of a rig (None: missing).
py::dict estimate_rig(const rig::Rig& rig, const py::list& frames, const std::string& acceleration,
                      double acceleration_significance, std::optional<std::int64_t> reference_offset_ns,
                      std::size_t min_valid_points, double max_velocity_sigma, double min_direction_spread,
                      double consensus_threshold, double static_sigmas, double noise_floor, double moving_sigmas,
                      double moving_min_threshold, double moving_range_coefficient,
                      std::optional<double> moving_threshold, double max_angular_sigma, double axis_tolerance) {
  // The list must hold one entry per rig sensor. A rig of 3 sensors given 2 frames raises "2
  // frames for a rig of 3 sensors: ..." before any option is parsed.
  const std::size_t n = rig.size();
  if (static_cast<std::size_t>(py::len(frames)) != n) {
    throw py::value_error(
        fmt::format("{} frames for a rig of {} sensors: give one frame (or None) per sensor", py::len(frames), n));
  }
  motion::RigMotionOptions options;
  options.sensor =
      estimate_options(acceleration, acceleration_significance, reference_offset_ns, min_valid_points,
                       max_velocity_sigma, min_direction_spread, consensus_threshold, static_sigmas, noise_floor);
  options.moving = moving_options(moving_sigmas, moving_min_threshold, moving_range_coefficient, moving_threshold);
  options.max_angular_sigma = max_angular_sigma;
  options.axis_tolerance = axis_tolerance;

  // One slot per sensor. A None entry leaves its slot default-constructed, while a present frame
  // gets a slot with its first member true, its points, its time and a span over its mask.
  std::vector<motion::RigFrame> rig_frames(n);
  // Keeps each mask array alive while the estimator writes through the span stored in rig_frames;
  // sensors without a frame keep None here.
  std::vector<py::object> masks(n, py::none());
  for (std::size_t i = 0; i < n; ++i) {
    const py::handle item = frames[i];
    if (item.is_none()) continue;
    // An entry that is neither None nor a frame makes this pybind11 cast throw, so the error
    // surfaces before the GIL is released.
    const auto& frame = item.cast<const HalvexFrameWrapper&>();
    py::array_t<bool> moving(static_cast<py::ssize_t>(frame.points.size()));
    rig_frames[i] = {true, motion::PointView(std::span<const PointDataWrapper>(frame.points)), frame_time_ns_of(frame),
                     std::span<bool>(moving.mutable_data(), frame.points.size())};
    masks[i] = std::move(moving);
  }
  // The poses are taken into a local vector while the GIL is held, so the estimator below works
  // only on local data and the caller's frames.
  const std::vector<motion::Pose> poses = rig.poses();
  std::optional<Result<motion::RigMotionEstimate>> result;
  // Declared outside the GIL-released block because each sensor's status and own estimate are read
  // back from it after the estimate. thread_local keeps concurrent calls from different threads
  // apart.
  thread_local motion::RigMotionWorkspace workspace;
  {
    py::gil_scoped_release release;  // the frames stay referenced by the caller's list
    result.emplace(motion::estimate_rig_motion(rig_frames, poses, options, workspace));
  }
  // A failure of the whole estimate raises ValueError with its error chain, and no per-sensor
  // results are returned.
  if (!result->ok()) throw py::value_error(result->error().chain());
  const motion::RigMotionEstimate& e = result->value();

  py::list sensors;
  py::list used;
  for (std::size_t i = 0; i < n; ++i) {
    py::dict s;
    s["name"] = rig.sensors()[i].name;
    s["status"] = std::string(motion::to_string(workspace.status(i)));
    // A sensor's own estimate may be empty; then its velocity is None and its reason the empty
    // string.
    const auto& own = workspace.sensor_estimate(i);
    s["velocity"] = own ? py::object(vector(own->velocity)) : py::none();
    s["reason"] = own ? motion::describe_degeneracy(*own) : std::string();
    // The mask is handed back only for sensors whose status is Used or Degenerate. Any other
    // status gives None, even if a frame and its mask were passed.
    s["moving"] = workspace.status(i) == motion::RigSensorStatus::Used ||
                          workspace.status(i) == motion::RigSensorStatus::Degenerate
                      ? masks[i]
                      : py::none();
    sensors.append(std::move(s));
    // sensors_used lists the indices, not the names, of the sensors with status Used, in rig
    // order.
    if (workspace.status(i) == motion::RigSensorStatus::Used) used.append(i);
  }
  py::list unobservable;
  py::list levers;
  // Only the first unobservable_rotations entries are read, and they are paired: entry k of
  // unobservable_axes belongs with entry k of unobservable_velocity.
  for (std::size_t k = 0; k < e.unobservable_rotations; ++k) {
    unobservable.append(vector(e.unobservable_axes[k]));
    levers.append(vector(e.unobservable_velocity[k]));
  }
  py::dict d;
  d["velocity"] = vector(e.velocity);
  // angular_velocity is None only when no rotation is observable; otherwise the whole vector is
  // returned, and angular_observable tells which of its axes are observable.
  d["angular_velocity"] = e.any_rotation_observable() ? py::object(vector(e.angular_velocity)) : py::none();
  d["angular_observable"] = py::make_tuple(e.angular_observable[0], e.angular_observable[1], e.angular_observable[2]);
  d["unobservable_axes"] = unobservable;
  d["unobservable_velocity"] = levers;
  d["covariance"] = matrix<6>(e.covariance);
  d["time_ns"] = e.time_ns;
  d["sensors_used"] = used;
  d["sensors"] = sensors;
  d["static_count"] = e.static_count;
  d["valid_count"] = e.valid_count;
  d["residual_rms"] = e.residual_rms;
  d["consistency_chi2"] = e.consistency_chi2;
  d["consistency_dof"] = e.consistency_dof;
  d["degenerate"] = e.degenerate();
  // A degenerate estimate names its degeneracy and the weak direction to two decimals, so a weak
  // direction of (0, 1, 0) reads "...: the velocity along (0.00, 1.00, 0.00) is unobservable".
  // Otherwise the reason is empty.
  d["reason"] = e.degenerate() ? fmt::format("{}: the velocity along ({:.2f}, {:.2f}, {:.2f}) is unobservable",
                                             motion::to_string(e.degeneracy), e.weak_direction[0], e.weak_direction[1],
                                             e.weak_direction[2])
                               : std::string();
  d["weak_direction"] = vector(e.weak_direction);
  return d;
}

// NumPy's dtype.fields maps each field name to a tuple whose second item is the field's byte
// offset within a record. A name the dtype lacks raises KeyError from the lookup.
std::size_t field_offset(const py::dtype& dtype, const char* name) {
  py::dict fields = dtype.attr("fields");
  return fields[name].cast<py::tuple>()[1].cast<std::size_t>();
}

// The frame's structured points (as frame_points makes them) with the valid
// ones moved to the reference time, and their range, azimuth and elevation
// following the new position.
py::array deskew_points(const HalvexFrameWrapper& frame, const py::object& raw_frame,
                        const std::array<double, 3>& velocity, std::optional<std::array<double, 3>> acceleration,
                        std::int64_t reference_offset_ns, std::optional<std::array<double, 3>> angular_velocity) {
  // Nothing is estimated here. The caller's velocity and optional acceleration are put into a
  // MotionEstimate, with the frame time computed as in frame_time_ns_of, so deskew can use them as
  // it would an estimate.
  motion::MotionEstimate estimate;
  estimate.velocity = velocity;
  if (acceleration) estimate.acceleration = *acceleration;
  estimate.frame_time_ns =
      frame.header.timestamp_seconds * 1'000'000'000 + static_cast<std::int64_t>(frame.header.timestamp_nanoseconds);
  estimate.reference_offset_ns = reference_offset_ns;
  motion::DeskewOptions options;
  options.angular_velocity = angular_velocity;

  // The points are fetched through the module's own frame_points binding, which gives a structured
  // array that deskew then changes in place and that is returned.
  py::array points = py::module_::import("halvex._native").attr("frame_points")(raw_frame, false);
  const py::dtype dtype = points.dtype();
  // The layout is read from the dtype, not fixed, so the C++ view follows whatever field order and
  // padding frame_points uses; stride is the full record size.
  motion::PointLayout layout;
  layout.stride = static_cast<std::size_t>(dtype.itemsize());
  layout.time_offset = field_offset(dtype, "t");
  layout.x_offset = field_offset(dtype, "x");
  layout.y_offset = field_offset(dtype, "y");
  layout.z_offset = field_offset(dtype, "z");
  layout.radial_velocity_offset = field_offset(dtype, "velocity");
  layout.drop_reason_offset = field_offset(dtype, "drop_reason");
  // These three offsets are kept apart from the layout; the loop below rewrites these fields from
  // each point's moved position.
  const std::size_t range = field_offset(dtype, "range");
  const std::size_t azimuth = field_offset(dtype, "azimuth");
  const std::size_t elevation = field_offset(dtype, "elevation");
  const auto n = static_cast<std::size_t>(points.shape(0));
  // A view over the raw bytes of the array's records. The local points keeps the buffer alive
  // while the GIL is released.
  const motion::MutablePointView view(points.mutable_data(), n, layout);
  Status moved;
  {
    py::gil_scoped_release release;
    moved = motion::deskew(view, estimate, options);
    // The spherical fields are recomputed only when deskew succeeded, and only for valid points;
    // invalid records keep their original range, azimuth and elevation.
    if (moved) {
      for (std::size_t i = 0; i < n; ++i) {
        if (!view.valid(i)) continue;
        PointDataWrapper p;
        p.x = view.x(i);
        p.y = view.y(i);
        p.z = view.z(i);
        // memcpy writes each value at its byte offset, which a structured record need not align
        // for the value's type.
        const Spherical s = to_spherical(p, false);
        std::byte* record = view.mutable_record(i);
        std::memcpy(record + range, &s.range, sizeof s.range);
        std::memcpy(record + azimuth, &s.azimuth, sizeof s.azimuth);
        std::memcpy(record + elevation, &s.elevation, sizeof s.elevation);
      }
    }
  }
  // The error is raised only now that the GIL is held again, after the block that released it.
  if (!moved) throw py::value_error(moved.error().chain());
  return points;
}

}  // namespace

// The Python defaults are read from default-constructed option structs, so a changed default in
// the motion library changes here too. py::kw_only makes every argument after frame keyword-only.
void register_motion(py::module_& m) {
  const motion::EstimateOptions e;
  const motion::MovingOptions mv;
  m.def("estimate_motion", &estimate, py::arg("frame"), py::kw_only(), py::arg("acceleration") = "auto",
        py::arg("acceleration_significance") = e.acceleration_significance, py::arg("reference_offset_ns") = py::none(),
        py::arg("min_valid_points") = e.min_valid_points, py::arg("max_velocity_sigma") = e.max_velocity_sigma,
        py::arg("min_direction_spread") = e.min_direction_spread,
        py::arg("consensus_threshold") = e.consensus_threshold, py::arg("static_sigmas") = e.static_sigmas,
        py::arg("noise_floor") = e.noise_floor, py::arg("moving_sigmas") = mv.sigmas,
        py::arg("moving_min_threshold") = mv.min_threshold, py::arg("moving_range_coefficient") = mv.range_coefficient,
        py::arg("moving_threshold") = py::none(),
        "The sensor's velocity from one frame and the moving mask, as a dict (see halvex.estimate_motion).");
  // The rig binding repeats the per-sensor keywords with the same defaults and adds the two rig
  // options, whose defaults come from a default RigMotionOptions.
  const motion::RigMotionOptions r;
  m.def("estimate_rig_motion", &estimate_rig, py::arg("rig"), py::arg("frames"), py::kw_only(),
        py::arg("acceleration") = "auto", py::arg("acceleration_significance") = e.acceleration_significance,
        py::arg("reference_offset_ns") = py::none(), py::arg("min_valid_points") = e.min_valid_points,
        py::arg("max_velocity_sigma") = e.max_velocity_sigma, py::arg("min_direction_spread") = e.min_direction_spread,
        py::arg("consensus_threshold") = e.consensus_threshold, py::arg("static_sigmas") = e.static_sigmas,
        py::arg("noise_floor") = e.noise_floor, py::arg("moving_sigmas") = mv.sigmas,
        py::arg("moving_min_threshold") = mv.min_threshold, py::arg("moving_range_coefficient") = mv.range_coefficient,
        py::arg("moving_threshold") = py::none(), py::arg("max_angular_sigma") = r.max_angular_sigma,
        py::arg("axis_tolerance") = r.axis_tolerance,
        "The vehicle's linear and angular velocity from one frame per sensor of a rig (None for a missing sensor),\n"
        "as a dict: velocity (vehicle axes, at its origin), angular_velocity (rad/s; NaN where unobservable, None\n"
        "when no rotation is), angular_observable, unobservable_axes, a 6x6 covariance of (v, w), each sensor's\n"
        "status, own velocity and moving mask (see halvex._motion.estimate_rig_motion).");
  // The frame arrives as a plain object because it is needed twice: cast to the wrapper for its
  // header time, and passed unchanged to frame_points for its points.
  m.def(
      "deskew_points",
      [](const py::object& frame, const std::array<double, 3>& velocity,
         std::optional<std::array<double, 3>> acceleration, std::int64_t reference_offset_ns,
         std::optional<std::array<double, 3>> angular_velocity) {
        return deskew_points(frame.cast<const HalvexFrameWrapper&>(), frame, velocity, acceleration,
                             reference_offset_ns, angular_velocity);
      },
      py::arg("frame"), py::kw_only(), py::arg("velocity"), py::arg("acceleration") = py::none(),
      py::arg("reference_offset_ns") = 0, py::arg("angular_velocity") = py::none(),
      "The frame's points (frame_points) moved to the reference time (see halvex.deskew).");
}

}  // namespace halvex::python::native
