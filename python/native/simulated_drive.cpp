// SimulatedDrive: frames of a simulated drive through the sensor client's
// pipeline, in process, each with its ground truth, for scoring what the
// package estimates from frames against what really happened.
#include "sim/simulated_drive.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/units.h"
#include "python/frame.h"
#include "python/native/registration.h"
#include "sim/route.h"
#include "sim/simulated_rig.h"

namespace halvex::python::native {

namespace py = pybind11;

namespace {

// Rejects NaN and infinity in any component, naming the argument: ego_velocity = (10, nan, 0)
// raises "ego_velocity must be finite, got nan".
sim::Vec3 finite_vector(const char* name, const std::array<double, 3>& v) {
  for (const double c : v) {
    if (!std::isfinite(c)) throw py::value_error(fmt::format("{} must be finite, got {}", name, c));
  }
  return {v[0], v[1], v[2]};
}

// Writes the shape as Python writes a tuple, for error messages: (5,) for one dimension, (4, 2)
// for two, () for a scalar array.
std::string shape_text(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) text += fmt::format("{}{}", i > 0 ? ", " : "", a.shape(i));
  return text + (a.ndim() == 1 ? ",)" : ")");
}

// How far a mount's quaternion may be from unit length (it is normalised).
constexpr double kQuaternionTolerance = 1e-3;

py::tuple vector_tuple(const sim::Vec3& v) { return py::make_tuple(v.x, v.y, v.z); }

// A rotation and a translation as a 4x4 homogeneous transform.
py::array_t<double> transform_matrix(const sim::Rotation& rotation, const sim::Vec3& translation) {
  // Rows 0 to 2 take the rotation, with the translation as their last column, and the bottom row
  // becomes 0, 0, 0, 1, so a point (x, y, z, 1) maps to the rotation times the point plus the
  // translation.
  py::array_t<double> m(std::vector<py::ssize_t>{4, 4});
  auto o = m.mutable_unchecked<2>();
  const double t[3] = {translation.x, translation.y, translation.z};
  for (py::ssize_t r = 0; r < 3; ++r) {
    for (py::ssize_t k = 0; k < 3; ++k) o(r, k) = rotation.m[r][k];
    o(r, 3) = t[r];
    o(3, r) = 0;
  }
  o(3, 3) = 1;
  return m;
}

// World <- sensor (or vehicle) at a pose.
py::array_t<double> pose_matrix(const sim::SensorPose& pose) {
  // Each sensor axis is turned into world axes and stored as column k of the rotation, so the
  // matrix takes sensor coordinates to world ones; the translation is the pose's position.
  sim::Rotation rotation;
  const sim::Vec3 axes[3] = {pose.to_world_direction({1, 0, 0}), pose.to_world_direction({0, 1, 0}),
                             pose.to_world_direction({0, 0, 1})};
  for (int k = 0; k < 3; ++k) {
    rotation.m[0][k] = axes[k].x;
    rotation.m[1][k] = axes[k].y;
    rotation.m[2][k] = axes[k].z;
  }
  return transform_matrix(rotation, pose.position);
}

// The truth of one frame: the frame-level values as Python numbers, the rays
// that gave a point as NumPy columns (see sim/truth_file.h for their meaning).
py::dict truth_dict(const sim::FrameTruth& truth) {
  // Frame-level values go in as Python numbers, tuples and a 4x4 pose; the per-ray columns follow,
  // filled only from rays that hit.
  py::dict d;
  d["frame_count"] = truth.frame_count;
  d["time_ns"] = truth.time_ns;
  d["reference_time_ns"] = truth.reference_time_ns;
  d["velocity"] = vector_tuple(truth.sensor.velocity);
  d["acceleration"] = vector_tuple(truth.sensor.acceleration);
  d["yaw_rate"] = truth.sensor.yaw_rate;
  // "position" is the rays' column below; the sensor's own is this one.
  d["sensor_position"] = vector_tuple(truth.sensor.position);
  d["yaw"] = truth.sensor.yaw;
  d["pose"] = pose_matrix(truth.sensor);
  d["section"] = truth.section;
  // Every column is sized by truth.hits() and filled in ray order, skipping rays without a hit, so
  // row i of each column belongs to the same ray.
  const auto n = static_cast<py::ssize_t>(truth.hits());
  py::array_t<std::uint32_t> point_index(n);
  py::array_t<bool> moving(n), noise(n);
  py::array_t<std::int32_t> object(n);
  py::array_t<std::int64_t> time_ns(n);
  py::array_t<double> radial(n), own(n);
  py::array_t<double> position(std::vector<py::ssize_t>{n, 3}), reference(std::vector<py::ssize_t>{n, 3});
  auto pi = point_index.mutable_unchecked<1>();
  auto mv = moving.mutable_unchecked<1>();
  auto nz = noise.mutable_unchecked<1>();
  auto ob = object.mutable_unchecked<1>();
  auto tn = time_ns.mutable_unchecked<1>();
  auto rv = radial.mutable_unchecked<1>();
  auto ow = own.mutable_unchecked<1>();
  auto ps = position.mutable_unchecked<2>();
  auto rf = reference.mutable_unchecked<2>();
  py::ssize_t i = 0;
  for (const sim::RayTruth& ray : truth.rays) {
    if (!ray.hit) continue;
    pi(i) = ray.point_index;
    mv(i) = ray.moving;
    nz(i) = ray.noise;
    ob(i) = ray.object;
    tn(i) = ray.time_ns;
    rv(i) = ray.radial_velocity;
    ow(i) = ray.object_radial_velocity;
    // Both vectors are written by one loop: k = 0 fills the position column and k = 1 the
    // reference_position column, three coordinates each.
    const sim::Vec3* vectors[2] = {&ray.position, &ray.reference_position};
    for (int k = 0; k < 2; ++k) {
      auto& out = k == 0 ? ps : rf;
      out(i, 0) = vectors[k]->x;
      out(i, 1) = vectors[k]->y;
      out(i, 2) = vectors[k]->z;
    }
    ++i;
  }
  d["point_index"] = point_index;
  d["moving"] = moving;
  d["noise"] = noise;
  d["object"] = object;
  d["point_time_ns"] = time_ns;
  d["radial_velocity"] = radial;
  d["object_radial_velocity"] = own;
  d["position"] = position;
  d["reference_position"] = reference;
  return d;
}

// The simulated sensor's (or vehicle's) configuration from the constructors' arguments.
sim::SensorSimulatorConfig drive_config(const std::string& scene,
                                        const std::optional<std::array<double, 3>>& ego_velocity,
                                        const std::optional<std::array<double, 3>>& ego_acceleration,
                                        const std::optional<double>& yaw_rate, double velocity_noise,
                                        std::uint16_t ramps_per_frame, double noise, std::uint32_t seed,
                                        std::int64_t start_time_ns, double drive_start) {
  // A scene with its own motion takes none of the ego arguments, and giving any of them is an
  // error even if it equals the default. Other scenes take the given motion, with defaults of
  // velocity (10, 0, 0), no acceleration and no yaw rate.
  sim::SensorSimulatorConfig sensor;
  if (std::optional<sim::SensorMotion> own = sim::own_motion(scene)) {
    if (ego_velocity || ego_acceleration || yaw_rate)
      throw py::value_error(fmt::format(
          "the scene \"{}\" drives itself: ego_velocity, ego_acceleration and yaw_rate are not for it", scene));
    sensor.motion = std::move(*own);
  } else {
    sensor.motion.velocity = finite_vector("ego_velocity", ego_velocity.value_or(std::array<double, 3>{10, 0, 0}));
    sensor.motion.acceleration = finite_vector("ego_acceleration", ego_acceleration.value_or(std::array<double, 3>{}));
    const double rate = yaw_rate.value_or(0.0);
    if (!std::isfinite(rate)) throw py::value_error(fmt::format("yaw_rate must be finite, got {}", rate));
    sensor.motion.yaw_rate = rate;
  }
  // The test is written as !(x >= 0) so that NaN, which fails every comparison, is rejected along
  // with negative values.
  if (!(velocity_noise >= 0) || !std::isfinite(velocity_noise))
    throw py::value_error(
        fmt::format("velocity_noise must be a finite number of zero or more, got {}", velocity_noise));
  sensor.velocity_noise_mps = velocity_noise;
  // The ramp count must be a multiple of 32 and at least 64: 6144 (192 times 32) passes, 48 is too
  // small and 100 is not a multiple.
  if (ramps_per_frame < 64 || ramps_per_frame % 32 != 0)
    throw py::value_error(
        fmt::format("ramps_per_frame must be a multiple of 32 and at least 64, got {}", ramps_per_frame));
  sensor.ramps_per_frame = ramps_per_frame;
  // The negated range test again rejects NaN as well as values outside 0 to 1.
  if (!(noise >= 0 && noise <= 1)) throw py::value_error(fmt::format("noise must be in [0, 1], got {}", noise));
  sensor.noise_point_probability = noise;
  sensor.seed = seed;
  // Checked while still signed, because the cast to unsigned below would turn a negative time into
  // a huge one.
  if (start_time_ns < 0)
    throw py::value_error(fmt::format("start_time_ns must not be negative, got {}", start_time_ns));
  sensor.start_time_ns = static_cast<std::uint64_t>(start_time_ns);
  if (!(drive_start >= 0) || !std::isfinite(drive_start))
    throw py::value_error(
        fmt::format("drive_start must be a finite number of seconds, 0 or more, got {}", drive_start));
  sensor.drive_start_s = drive_start;
  return sensor;
}

// A rig's frame's truth: the sensor's own as SimulatedDrive gives it, and the vehicle's.
py::dict rig_truth_dict(const sim::FrameTruth& truth) {
  // Starts from the sensor's truth dict and adds the vehicle's. The vehicle's angular velocity has
  // only a z component, its yaw rate.
  py::dict d = truth_dict(truth);
  d["vehicle_velocity"] = vector_tuple(truth.vehicle.velocity);
  d["vehicle_angular_velocity"] = py::make_tuple(0.0, 0.0, truth.vehicle.yaw_rate);
  d["vehicle_pose"] = pose_matrix(truth.vehicle);
  d["mount"] = transform_matrix(truth.mount.rotation, truth.mount.translation);
  d["clock_offset_ns"] = truth.clock_offset_ns;
  return d;
}

sim::Mount mount_of(std::size_t i, const std::array<double, 3>& translation, const std::array<double, 4>& q) {
  for (const double c : translation) {
    if (!std::isfinite(c)) throw py::value_error(fmt::format("mount {}: the translation must be finite, got {}", i, c));
  }
  // The quaternion's length must be within kQuaternionTolerance of 1: (1.0005, 0, 0, 0) passes,
  // (2, 0, 0, 0) fails, and a NaN component makes the norm NaN, which the negated test also
  // rejects.
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(std::abs(norm - 1) <= kQuaternionTolerance))
    throw py::value_error(
        fmt::format("mount {}: the quaternion (w, x, y, z) = ({}, {}, {}, {}) is not a unit "
                    "quaternion (norm {})",
                    i, q[0], q[1], q[2], q[3], norm));
  // The components are handed to from_quaternion as given, with no rescaling in this function.
  return {{translation[0], translation[1], translation[2]}, sim::Rotation::from_quaternion(q[0], q[1], q[2], q[3])};
}

// Each world point's distance to the nearest static surface of the scene.
py::array_t<double> distances(const sim::Scene& scene,
                              const py::array_t<double, py::array::c_style | py::array::forcecast>& points) {
  // forcecast and c_style convert any numeric input to contiguous doubles. The shape must then be
  // (N, 3); otherwise ValueError reports the shape found, such as (5,).
  if (points.ndim() != 2 || points.shape(1) != 3)
    throw py::value_error(fmt::format("points must be an (N, 3) array, got shape {}", shape_text(points)));
  const auto in = points.unchecked<2>();
  py::array_t<double> out(points.shape(0));
  auto o = out.mutable_unchecked<1>();
  {
    // The output array is created before the GIL is released; the loop only reads and writes raw
    // buffers through the unchecked proxies.
    py::gil_scoped_release release;
    for (py::ssize_t i = 0; i < in.shape(0); ++i) o(i) = scene.static_distance({in(i, 0), in(i, 1), in(i, 2)});
  }
  return out;
}

// Wraps one SimulatedDrive and the truth of its last frame. next refreshes last_, and positions_at
// works on whatever next stored last, or on a default-constructed truth before the first call.
class PySimulatedDrive {
 public:
  PySimulatedDrive(const std::string& scene, const std::optional<std::array<double, 3>>& ego_velocity,
                   const std::optional<std::array<double, 3>>& ego_acceleration, const std::optional<double>& yaw_rate,
                   double velocity_noise, std::uint16_t ramps_per_frame, double noise, std::uint32_t seed,
                   std::int64_t start_time_ns, double drive_start) {
    // The whole configuration is checked before the scene is made, so argument errors come before
    // any scene or drive error.
    const sim::SensorSimulatorConfig sensor =
        drive_config(scene, ego_velocity, ego_acceleration, yaw_rate, velocity_noise, ramps_per_frame, noise, seed,
                     start_time_ns, drive_start);
    // The scene is built for the forward speed, the x component of the chosen velocity, whether
    // that came from the arguments or from a self-driving scene.
    Result<sim::Scene> world = sim::Scene::named(scene, sensor.motion.velocity.x);
    if (!world) throw py::value_error(world.error().chain());
    auto drive = sim::SimulatedDrive::create(std::move(world).value(), sensor);
    if (!drive) throw py::value_error(drive.error().chain());
    drive_ = std::move(drive).value();
  }

  // The simulation step runs with the GIL released. A failure is thrown as std::runtime_error,
  // which pybind11 turns into RuntimeError.
  py::tuple next() {
    HalvexFrameWrapper frame;
    sim::FrameTruth truth;
    Status made;
    {
      py::gil_scoped_release release;
      made = drive_->next(frame, truth);
    }
    if (!made) throw std::runtime_error(made.error().chain());
    // The truth is stored before the dict is built, so positions_at afterwards refers to this
    // frame.
    last_ = std::move(truth);
    return py::make_tuple(to_python(std::move(frame)), truth_dict(last_));
  }

  py::array_t<double> static_distance(
      const py::array_t<double, py::array::c_style | py::array::forcecast>& points) const {
    // Distances are measured in the scene held by the drive's simulator.
    return distances(drive_->simulator().scene(), points);
  }

  // Where the last frame's rays' surface points are at another time.
  py::array_t<double> positions_at(std::int64_t time_ns) const {
    // One row per hit ray of the last frame, in the same order as its truth columns; each row is
    // that ray's surface point at time_ns, as the stored truth computes it.
    py::array_t<double> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(last_.hits()), 3});
    auto o = out.mutable_unchecked<2>();
    py::ssize_t i = 0;
    for (const sim::RayTruth& ray : last_.rays) {
      if (!ray.hit) continue;
      const sim::Vec3 p = last_.position_at(ray, time_ns);
      o(i, 0) = p.x;
      o(i, 1) = p.y;
      o(i, 2) = p.z;
      ++i;
    }
    return out;
  }

 private:
  std::unique_ptr<sim::SimulatedDrive> drive_;
  sim::FrameTruth last_;
};

using MountArgument = std::pair<std::array<double, 3>, std::array<double, 4>>;

// Wraps a SimulatedRig. The constructor checks the mounts, the per-sensor clock offsets and frame
// phases, and the shared vehicle motion; next returns each frame with the index of the sensor that
// produced it.
class PySimulatedRig {
 public:
  PySimulatedRig(const std::vector<MountArgument>& mounts,
                 const std::optional<std::vector<std::int64_t>>& clock_offsets_ns,
                 const std::optional<std::vector<std::int64_t>>& frame_phases_ns, const std::string& scene,
                 const std::optional<std::array<double, 3>>& ego_velocity,
                 const std::optional<std::array<double, 3>>& ego_acceleration, const std::optional<double>& yaw_rate,
                 double velocity_noise, std::uint16_t ramps_per_frame, double noise, std::uint32_t seed,
                 std::int64_t start_time_ns, double drive_start) {
    // At least one mount is needed, and each optional per-sensor list must hold exactly one value
    // per mount.
    if (mounts.empty()) throw py::value_error("mounts must name at least one sensor");
    auto check_length = [&](const char* name, const std::optional<std::vector<std::int64_t>>& values) {
      if (values && values->size() != mounts.size())
        throw py::value_error(fmt::format("{} has {} values for {} mounts", name, values->size(), mounts.size()));
    };
    check_length("clock_offsets_ns", clock_offsets_ns);
    check_length("frame_phases_ns", frame_phases_ns);
    const sim::SensorSimulatorConfig vehicle =
        drive_config(scene, ego_velocity, ego_acceleration, yaw_rate, velocity_noise, ramps_per_frame, noise, seed,
                     start_time_ns, drive_start);
    // The length of one frame in nanoseconds, the ramp count times the ramp period, used to spread
    // the default frame phases.
    const std::int64_t frame_ns = std::int64_t{vehicle.ramps_per_frame} * kRampPeriodNs;
    std::vector<sim::RigSensor> sensors(mounts.size());
    for (std::size_t i = 0; i < mounts.size(); ++i) {
      sensors[i].mount = mount_of(i, mounts[i].first, mounts[i].second);
      // By default the clocks are a few milliseconds apart and the frames
      // start spread over one frame.
      const auto n = static_cast<std::int64_t>(mounts.size());
      const auto index = static_cast<std::int64_t>(i);
      // With three mounts the defaults are clock offsets of 0, 3 ms and 6 ms, and frame phases of
      // 0, frame_ns / 3 and 2 * frame_ns / 3. Multiplying before dividing means the integer
      // division truncates only once.
      sensors[i].clock_offset_ns = clock_offsets_ns ? (*clock_offsets_ns)[i] : index * kDefaultClockStepNs;
      sensors[i].frame_phase_ns = frame_phases_ns ? (*frame_phases_ns)[i] : index * frame_ns / n;
      // A clock offset may lie at most kMaxClockOffsetNs from true time in either direction, and a
      // phase may run from 0 up to the same bound; the message divides the bound down to whole
      // seconds.
      if (std::abs(sensors[i].clock_offset_ns) > kMaxClockOffsetNs)
        throw py::value_error(fmt::format("clock_offsets_ns[{}] = {} is more than {} s from true time", i,
                                          sensors[i].clock_offset_ns, kMaxClockOffsetNs / 1'000'000'000));
      if (sensors[i].frame_phase_ns < 0 || sensors[i].frame_phase_ns > kMaxClockOffsetNs)
        throw py::value_error(fmt::format("frame_phases_ns[{}] must be 0 to {} ns, got {}", i, kMaxClockOffsetNs,
                                          sensors[i].frame_phase_ns));
    }
    // As in SimulatedDrive, the scene is made for the vehicle's forward speed.
    Result<sim::Scene> world = sim::Scene::named(scene, vehicle.motion.velocity.x);
    if (!world) throw py::value_error(world.error().chain());
    auto rig = sim::SimulatedRig::create(*world, vehicle, sensors);
    if (!rig) throw py::value_error(rig.error().chain());
    rig_ = std::move(rig).value();
  }

  py::tuple next() {
    HalvexFrameWrapper frame;
    sim::FrameTruth truth;
    // Initialised with an error because the Result must hold a value before the GIL-released block
    // assigns the real one.
    Result<std::size_t> sensor = Error("no frame");
    {
      py::gil_scoped_release release;
      sensor = rig_->next(frame, truth);
    }
    if (!sensor) throw std::runtime_error(sensor.error().chain());
    // The sensor index comes first, then the frame and its truth with the vehicle's fields added.
    return py::make_tuple(*sensor, to_python(std::move(frame)), rig_truth_dict(truth));
  }

  std::size_t size() const noexcept { return rig_->size(); }

  py::array_t<double> static_distance(
      const py::array_t<double, py::array::c_style | py::array::forcecast>& points) const {
    // Distances use the scene of drive 0, which exists because the constructor rejects an empty
    // mount list.
    return distances(rig_->drive(0).simulator().scene(), points);
  }

 private:
  // The default step between successive sensors' clocks, 3 ms, and the one-hour bound on clock
  // offsets and frame phases.
  static constexpr std::int64_t kDefaultClockStepNs = 3'000'000;
  static constexpr std::int64_t kMaxClockOffsetNs = 3'600'000'000'000;
  std::unique_ptr<sim::SimulatedRig> rig_;
};

}  // namespace

// The ego arguments default to None, not to numbers, so that drive_config can tell whether they
// were given, since a self-driving scene refuses them. The numeric defaults the docstring shows
// are applied there.
void register_simulated_drive(py::module_& m) {
  py::class_<PySimulatedDrive>(m, "SimulatedDrive", R"(A simulated drive, in process: the simulated sensor's
datagrams through the sensor client's own pipeline, each frame with its ground truth.

SimulatedDrive(scene="street", ego_velocity=(10, 0, 0), ego_acceleration=(0, 0, 0), yaw_rate=0.0,
               velocity_noise=0.0, ramps_per_frame=6144, noise=0.0, seed=1, start_time_ns=...,
               drive_start=0.0)

scene="route" drives itself (a street, a left turn, a tunnel; about 60 s): it takes no
ego_velocity, ego_acceleration or yaw_rate. drive_start (seconds) begins the drive that far
along (the route's turn at 20 s, its tunnel at about 25.2 s).

next() returns (halvex_api.HalvexFrame, truth). The truth dict has the frame's time_ns, the
sensor's velocity, acceleration (its own axes, at time_ns), yaw_rate, position and yaw, pose
(4x4, world <- sensor at time_ns), section (the route's "street", "turn" or "tunnel"; "" for
the other scenes), and per
ray that gave a point NumPy columns: point_index (as in the frame), moving, noise, object (-1:
static world), point_time_ns, radial_velocity (negative approaching, without noise),
object_radial_velocity (the object's own part), position (sensor axes at the point's time) and
reference_position (sensor axes at time_ns).)")
      .def(py::init<const std::string&, const std::optional<std::array<double, 3>>&,
                    const std::optional<std::array<double, 3>>&, const std::optional<double>&, double, std::uint16_t,
                    double, std::uint32_t, std::int64_t, double>(),
           py::arg("scene") = "street", py::arg("ego_velocity") = py::none(), py::arg("ego_acceleration") = py::none(),
           py::arg("yaw_rate") = py::none(), py::arg("velocity_noise") = 0.0, py::arg("ramps_per_frame") = 6144,
           py::arg("noise") = 0.0, py::arg("seed") = 1,
           py::arg("start_time_ns") = std::int64_t{1'750'000'000'000'000'000}, py::arg("drive_start") = 0.0)
      .def("next", &PySimulatedDrive::next,
           "next() -> (halvex_api.HalvexFrame, dict): the next frame and its truth: the sensor's motion "
           "(velocity, acceleration, yaw_rate, sensor_position, yaw, pose, section) and one column per ray that gave "
           "a point (point_index, moving, noise, object, point_time_ns, radial_velocity, object_radial_velocity, "
           "position, reference_position).")
      .def("static_distance", &PySimulatedDrive::static_distance, py::arg("points"),
           "static_distance(points) -> (N,) array: each world point's (N, 3) distance in metres to the nearest "
           "static surface of the scene (the road, walls, buildings, parked cars).")
      .def("positions_at", &PySimulatedDrive::positions_at, py::arg("time_ns"),
           "positions_at(time_ns) -> (N, 3) array: the last frame's ray points (in the truth's order) where they "
           "are at time_ns, in the sensor's axes at that time (moving objects moved on).");
  // Each mount arrives as a pair of a 3-tuple and a 4-tuple, converted by the STL casters into
  // MountArgument; the remaining arguments and their defaults match SimulatedDrive's.
  py::class_<PySimulatedRig>(m, "SimulatedRig", R"(Several simulated sensors on one vehicle, in process: one
sensor simulator and client pipeline per sensor, all on the vehicle that drives the scene.

SimulatedRig(mounts=[((x, y, z), (w, x, y, z)), ...], clock_offsets_ns=None, frame_phases_ns=None,
             scene="street", ego_velocity=(10, 0, 0), ego_acceleration=(0, 0, 0), yaw_rate=0.0,
             velocity_noise=0.0, ramps_per_frame=6144, noise=0.0, seed=1, start_time_ns=...,
             drive_start=0.0)

A mount is the sensor's origin in the vehicle's axes (x forward, y left, z up; metres) and the
Hamilton quaternion taking the sensor's axes into the vehicle's. Each sensor's clock runs
clock_offsets_ns ahead of true time (default 3 ms apart); its frames start frame_phases_ns after
the vehicle's start (default: spread over one frame); its noise uses seed + its index. The
vehicle moves as SimulatedDrive's sensor does (scene="route" drives itself).

next() returns (sensor_index, halvex_api.HalvexFrame, truth) in the order the frames complete.
The truth is SimulatedDrive's for that sensor (times on its own clock; velocity in its own axes;
pose world <- sensor) plus vehicle_velocity (vehicle axes, at its origin), vehicle_angular_velocity
(rad/s, vehicle axes), vehicle_pose (4x4, world <- vehicle) at the frame's time, mount (4x4,
vehicle <- sensor) and clock_offset_ns.)")
      .def(py::init<const std::vector<MountArgument>&, const std::optional<std::vector<std::int64_t>>&,
                    const std::optional<std::vector<std::int64_t>>&, const std::string&,
                    const std::optional<std::array<double, 3>>&, const std::optional<std::array<double, 3>>&,
                    const std::optional<double>&, double, std::uint16_t, double, std::uint32_t, std::int64_t, double>(),
           py::arg("mounts"), py::arg("clock_offsets_ns") = py::none(), py::arg("frame_phases_ns") = py::none(),
           py::arg("scene") = "street", py::arg("ego_velocity") = py::none(), py::arg("ego_acceleration") = py::none(),
           py::arg("yaw_rate") = py::none(), py::arg("velocity_noise") = 0.0, py::arg("ramps_per_frame") = 6144,
           py::arg("noise") = 0.0, py::arg("seed") = 1,
           py::arg("start_time_ns") = std::int64_t{1'750'000'000'000'000'000}, py::arg("drive_start") = 0.0)
      .def("next", &PySimulatedRig::next,
           "next() -> (int, halvex_api.HalvexFrame, dict): the sensor, frame and truth that complete next.")
      .def("__len__", &PySimulatedRig::size)
      .def("static_distance", &PySimulatedRig::static_distance, py::arg("points"),
           "static_distance(points) -> (N,) array: as SimulatedDrive.static_distance.");
}

}  // namespace halvex::python::native
