// The rig for the halvex package: Rig(path) or Rig.from_json(text, base_dir),
// whose sensors carry their name, configuration (a halvex_api.PeltraConfig)
// and pose. halvex.Rig is this class.
#include "rig/rig.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/native/registration.h"

namespace halvex::python::native {

namespace py = pybind11;

namespace {

// Unwraps a loaded rig, turning a failure into ValueError with the full error chain; the rig is
// moved out of the result.
rig::Rig loaded(Result<rig::Rig> result) {
  if (!result.ok()) throw py::value_error(result.error().chain());
  return std::move(result).value();
}

// Builds a new 3x3 array from the pose's rotation matrix, row-major: element (r, c) comes from
// index 3r + c.
py::array_t<double> rotation(const rig::RigSensor& sensor) {
  const motion::Matrix3 m = sensor.pose.rotation_matrix();
  py::array_t<double> out(std::vector<py::ssize_t>{3, 3});
  auto o = out.mutable_unchecked<2>();
  for (py::ssize_t r = 0; r < 3; ++r) {
    for (py::ssize_t c = 0; c < 3; ++c) o(r, c) = m[static_cast<std::size_t>(3 * r + c)];
  }
  return out;
}

// Serves as the Rig class docstring, describing the rig file that the constructor and from_json
// read.
constexpr const char* kRigDoc = R"(Rig(path)
--

The sensors one vehicle carries, read from a rig file (JSON)::

    {"sensors": [{"name": "front", "config_file": "front.json",
                  "pose": {"translation": [1.2, 0, 0.5], "quaternion": [1, 0, 0, 0]}},
                 {"name": "rear", "config": {...a sensor configuration...},
                  "pose": {"translation": [-1.0, 0, 0.5], "quaternion": [0, 0, 0, 1]}}]}

Each sensor has a unique name, exactly one of ``config`` (a configuration object)
and ``config_file`` (a path, relative to the rig file's directory), and its pose:
the transform from the sensor's axes into the vehicle's (x forward, y left, z up;
metres; a unit Hamilton quaternion w, x, y, z). A point p in the sensor's axes is
``rotation @ p + translation`` in the vehicle's.

Raises ValueError naming the file, the sensor and the field at fault (unknown or
repeated keys, a quaternion that is not of unit norm, a configuration that does
not load or validate, two sensors receiving on the same multicast group and port).
)";

}  // namespace

void register_rig(py::module_& m) {
  // RigSensor values reach Python through the Rig's sensors property. config returns the
  // configuration by value, so changing the returned object does not change the rig.
  py::class_<rig::RigSensor>(m, "RigSensor", "One sensor of a Rig: its name, index, configuration and pose.")
      .def_readonly("name", &rig::RigSensor::name, "The sensor's name in the rig file.")
      .def_readonly("index", &rig::RigSensor::index, "The sensor's position in the rig.")
      .def_property_readonly(
          "config", [](const rig::RigSensor& s) { return s.config; },
          "A copy of the sensor's configuration (halvex_api.PeltraConfig).")
      .def_property_readonly(
          "translation",
          [](const rig::RigSensor& s) {
            return py::make_tuple(s.pose.translation[0], s.pose.translation[1], s.pose.translation[2]);
          },
          "The sensor's origin in vehicle axes, metres: (x, y, z).")
      .def_property_readonly(
          "quaternion",
          [](const rig::RigSensor& s) {
            const auto& q = s.pose.rotation;
            // The four components are returned in their stored order, component 0 first.
            return py::make_tuple(q[0], q[1], q[2], q[3]);
          },
          "The rotation from sensor into vehicle axes as a unit quaternion (w, x, y, z).")
      .def_property_readonly("rotation", &rotation, "The same rotation as a 3x3 matrix (sensor axes -> vehicle axes).")
      .def("__repr__", [](const rig::RigSensor& s) {
        const auto& t = s.pose.translation;
        // The {:?} specifier prints the name quoted and escaped, so a sensor named front shows as
        // name="front".
        return fmt::format("RigSensor(name={:?}, index={}, translation=({:g}, {:g}, {:g}))", s.name, s.index, t[0],
                           t[1], t[2]);
      });

  // Rigs are held by shared_ptr, so one constructed Rig object can be passed to other bindings,
  // such as estimate_rig_motion, without rebuilding it.
  py::class_<rig::Rig, std::shared_ptr<rig::Rig>>(m, "Rig", kRigDoc)
      .def(py::init([](const std::string& path) {
             // The GIL is released only around the file load. loaded runs afterwards because it
             // may raise a Python exception, which needs the GIL.
             Result<rig::Rig> result = [&] {
               py::gil_scoped_release unlocked;  // a FIFO without a writer blocks the open
               return rig::Rig::load(path);
             }();
             return std::make_shared<rig::Rig>(loaded(std::move(result)));
           }),
           py::arg("path"))
      .def_static(
          "from_json",
          [](const std::string& text, const std::string& base_dir) {
            // from_json parses with the GIL held, unlike the path constructor.
            return std::make_shared<rig::Rig>(loaded(rig::Rig::from_json(text, base_dir)));
          },
          py::arg("text"), py::arg("base_dir") = ".",
          "Rig.from_json(text, base_dir='.') -> Rig. A rig from its JSON text; relative config_file paths are taken "
          "from base_dir.")
      .def_property_readonly(
          "sensors", [](const rig::Rig& r) { return r.sensors(); }, "The sensors (RigSensor), in the file's order.")
      .def("__len__", &rig::Rig::size)
      .def("__repr__", [](const rig::Rig& r) {
        std::string names;
        // Names are joined with ", " after the first, so a rig of front and rear prints
        // Rig(["front", "rear"]).
        for (const auto& s : r.sensors()) names += fmt::format("{}{:?}", names.empty() ? "" : ", ", s.name);
        return fmt::format("Rig([{}])", names);
      });
}

}  // namespace halvex::python::native
