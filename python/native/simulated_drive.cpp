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

#include "python/frame.h"
#include "python/native/registration.h"
#include "sim/route.h"

namespace halvex::python::native {

namespace py = pybind11;

namespace {

sim::Vec3 finite_vector(const char* name, const std::array<double, 3>& v) {
  for (const double c : v) {
    if (!std::isfinite(c)) throw py::value_error(fmt::format("{} must be finite, got {}", name, c));
  }
  return {v[0], v[1], v[2]};
}

std::string shape_text(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) text += fmt::format("{}{}", i > 0 ? ", " : "", a.shape(i));
  return text + (a.ndim() == 1 ? ",)" : ")");
}

py::tuple vector_tuple(const sim::Vec3& v) { return py::make_tuple(v.x, v.y, v.z); }

// World <- sensor as a 4x4 homogeneous transform.
py::array_t<double> pose_matrix(const sim::SensorPose& pose) {
  py::array_t<double> m(std::vector<py::ssize_t>{4, 4});
  auto o = m.mutable_unchecked<2>();
  const double c = std::cos(pose.yaw);
  const double s = std::sin(pose.yaw);
  const double rows[4][4] = {
      {c, -s, 0, pose.position.x}, {s, c, 0, pose.position.y}, {0, 0, 1, pose.position.z}, {0, 0, 0, 1}};
  for (py::ssize_t r = 0; r < 4; ++r)
    for (py::ssize_t k = 0; k < 4; ++k) o(r, k) = rows[r][k];
  return m;
}

// The truth of one frame: the frame-level values as Python numbers, the rays
// that gave a point as NumPy columns (see sim/truth_file.h for their meaning).
py::dict truth_dict(const sim::FrameTruth& truth) {
  py::dict d;
  d["frame_count"] = truth.frame_count;
  d["time_ns"] = truth.time_ns;
  d["reference_time_ns"] = truth.reference_time_ns;
  d["velocity"] = vector_tuple(truth.sensor.velocity);
  d["acceleration"] = vector_tuple(truth.sensor.acceleration);
  d["yaw_rate"] = truth.sensor.yaw_rate;
  d["position"] = vector_tuple(truth.sensor.position);
  d["yaw"] = truth.sensor.yaw;
  d["pose"] = pose_matrix(truth.sensor);
  d["section"] = truth.section;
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

class PySimulatedDrive {
 public:
  PySimulatedDrive(const std::string& scene, const std::optional<std::array<double, 3>>& ego_velocity,
                   const std::optional<std::array<double, 3>>& ego_acceleration, const std::optional<double>& yaw_rate,
                   double velocity_noise, std::uint16_t ramps_per_frame, double noise, std::uint32_t seed,
                   std::int64_t start_time_ns, double drive_start) {
    sim::SensorSimulatorConfig sensor;
    if (std::optional<sim::SensorMotion> own = sim::own_motion(scene)) {
      if (ego_velocity || ego_acceleration || yaw_rate)
        throw py::value_error(fmt::format(
            "the scene \"{}\" drives itself: ego_velocity, ego_acceleration and yaw_rate are not for it", scene));
      sensor.motion = std::move(*own);
    } else {
      sensor.motion.velocity = finite_vector("ego_velocity", ego_velocity.value_or(std::array<double, 3>{10, 0, 0}));
      sensor.motion.acceleration =
          finite_vector("ego_acceleration", ego_acceleration.value_or(std::array<double, 3>{}));
      const double rate = yaw_rate.value_or(0.0);
      if (!std::isfinite(rate)) throw py::value_error(fmt::format("yaw_rate must be finite, got {}", rate));
      sensor.motion.yaw_rate = rate;
    }
    if (!(velocity_noise >= 0) || !std::isfinite(velocity_noise))
      throw py::value_error(
          fmt::format("velocity_noise must be a finite number of zero or more, got {}", velocity_noise));
    sensor.velocity_noise_mps = velocity_noise;
    if (ramps_per_frame < 64 || ramps_per_frame % 32 != 0)
      throw py::value_error(
          fmt::format("ramps_per_frame must be a multiple of 32 and at least 64, got {}", ramps_per_frame));
    sensor.ramps_per_frame = ramps_per_frame;
    if (!(noise >= 0 && noise <= 1)) throw py::value_error(fmt::format("noise must be in [0, 1], got {}", noise));
    sensor.noise_point_probability = noise;
    sensor.seed = seed;
    if (start_time_ns < 0)
      throw py::value_error(fmt::format("start_time_ns must not be negative, got {}", start_time_ns));
    sensor.start_time_ns = static_cast<std::uint64_t>(start_time_ns);
    if (!(drive_start >= 0) || !std::isfinite(drive_start))
      throw py::value_error(
          fmt::format("drive_start must be a finite number of seconds, 0 or more, got {}", drive_start));
    sensor.drive_start_s = drive_start;
    Result<sim::Scene> world = sim::Scene::named(scene, sensor.motion.velocity.x);
    if (!world) throw py::value_error(world.error().chain());
    auto drive = sim::SimulatedDrive::create(std::move(world).value(), sensor);
    if (!drive) throw py::value_error(drive.error().chain());
    drive_ = std::move(drive).value();
  }

  py::tuple next() {
    HalvexFrameWrapper frame;
    sim::FrameTruth truth;
    Status made;
    {
      py::gil_scoped_release release;
      made = drive_->next(frame, truth);
    }
    if (!made) throw std::runtime_error(made.error().chain());
    last_ = std::move(truth);
    return py::make_tuple(to_python(std::move(frame)), truth_dict(last_));
  }

  // Each world point's distance to the nearest static surface of the scene.
  py::array_t<double> static_distance(
      const py::array_t<double, py::array::c_style | py::array::forcecast>& points) const {
    if (points.ndim() != 2 || points.shape(1) != 3)
      throw py::value_error(fmt::format("points must be an (N, 3) array, got shape {}", shape_text(points)));
    const auto in = points.unchecked<2>();
    py::array_t<double> out(points.shape(0));
    auto o = out.mutable_unchecked<1>();
    const sim::Scene& scene = drive_->simulator().scene();
    {
      py::gil_scoped_release release;
      for (py::ssize_t i = 0; i < in.shape(0); ++i) o(i) = scene.static_distance({in(i, 0), in(i, 1), in(i, 2)});
    }
    return out;
  }

  // Where the last frame's rays' surface points are at another time.
  py::array_t<double> positions_at(std::int64_t time_ns) const {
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

}  // namespace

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
      .def("next", &PySimulatedDrive::next, "next() -> (halvex_api.HalvexFrame, dict): the next frame and its truth.")
      .def("static_distance", &PySimulatedDrive::static_distance, py::arg("points"),
           "static_distance(points) -> (N,) array: each world point's (N, 3) distance in metres to the nearest "
           "static surface of the scene (the road, walls, buildings, parked cars).")
      .def("positions_at", &PySimulatedDrive::positions_at, py::arg("time_ns"),
           "positions_at(time_ns) -> (N, 3) array: the last frame's ray points (in the truth's order) where they "
           "are at time_ns, in the sensor's axes at that time (moving objects moved on).");
}

}  // namespace halvex::python::native
