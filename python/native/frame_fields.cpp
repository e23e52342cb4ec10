// Frame points as one NumPy structured array with a named field per point
// attribute, the valid mask as a bool array, the frame time as integer
// nanoseconds, and the header's versions.
//
// The record has no padding (4-byte fields, then two 2-byte ones), so the
// same bytes go unchanged into binary PLY and PCD files. One pass over the
// points fills it; the spherical fields come from the frame's own
// to_spherical so that they equal HalvexFrame.spherical().
#include <cstdint>

#include <pybind11/numpy.h>

#include "frame/spherical.h"
#include "python/frame.h"
#include "python/native/registration.h"

namespace halvex::python::native {

namespace py = pybind11;

namespace {

struct PointRecord {
  float x;
  float y;
  float z;
  float velocity;     // radial, m/s
  float snr;          // linear
  float reflectance;  // calibrated
  float range;        // metres
  float azimuth;      // radians, atan2(y, x)
  float elevation;    // radians
  float noise_mean;
  float min_ramp_snr;
  std::int32_t t;  // nanoseconds since the frame time
  std::uint32_t point_index;
  std::uint16_t drop_reason;
  std::uint16_t ring;  // elevation row, point_index & 0xfff
};
static_assert(sizeof(PointRecord) == 56, "the record is written to files as it is: no padding");

constexpr std::uint32_t kRowMask = 0xfffu;

inline void fill(const PointDataWrapper& p, PointRecord& r) {
  const Spherical s = to_spherical(p, false);
  r.x = p.x;
  r.y = p.y;
  r.z = p.z;
  r.velocity = p.radial_vel;
  r.snr = p.snr_linear;
  r.reflectance = p.calibrated_reflectance;
  r.range = s.range;
  r.azimuth = s.azimuth;
  r.elevation = s.elevation;
  r.noise_mean = p.noise_mean_estimate;
  r.min_ramp_snr = p.min_ramp_snr;
  r.t = p.nanosecs_since_frame;
  r.point_index = p.point_index;
  r.drop_reason = p.drop_reason;
  r.ring = static_cast<std::uint16_t>(p.point_index & kRowMask);
}

py::array_t<PointRecord> frame_points(const HalvexFrameWrapper& frame, bool valid_only) {
  const auto& points = frame.points;
  std::size_t rows = points.size();
  if (valid_only) {
    rows = 0;
    for (const PointDataWrapper& p : points) rows += p.valid();
  }
  py::array_t<PointRecord> array(static_cast<py::ssize_t>(rows));
  PointRecord* out = array.mutable_data();
  {
    py::gil_scoped_release release;
    if (valid_only) {
      for (const PointDataWrapper& p : points) {
        if (p.valid()) fill(p, *out++);
      }
    } else {
      for (const PointDataWrapper& p : points) fill(p, *out++);
    }
  }
  return array;
}

py::array_t<bool> frame_valid_mask(const HalvexFrameWrapper& frame) {
  py::array_t<bool> mask(static_cast<py::ssize_t>(frame.points.size()));
  bool* out = mask.mutable_data();
  for (const PointDataWrapper& p : frame.points) *out++ = p.valid();
  return mask;
}

// A frame's seconds are any 64-bit number the stream carried: in nanoseconds
// they may exceed 64 bits, so the sum is made with Python's integers.
py::int_ frame_time_ns(const HalvexFrameWrapper& frame) {
  const py::object ns =
      py::int_(frame.header.timestamp_seconds) * py::int_(1'000'000'000) + py::int_(frame.header.timestamp_nanoseconds);
  return py::int_(ns);
}

py::dict frame_versions(const HalvexFrameWrapper& frame) {
  const HalvexHeaderWrapper& h = frame.header;
  py::dict d;
  d["proto"] = h.proto_version.to_string();
  d["api"] = h.api_version.to_string();
  d["firmware"] = h.firmware_version.to_string();
  d["hdl"] = h.hdl_version.to_string();
  return d;
}

}  // namespace

void register_frame_fields(py::module_& m) {
  PYBIND11_NUMPY_DTYPE(PointRecord, x, y, z, velocity, snr, reflectance, range, azimuth, elevation, noise_mean,
                       min_ramp_snr, t, point_index, drop_reason, ring);
  m.def(
      "point_dtype", [] { return py::dtype::of<PointRecord>(); }, "The structured dtype of frame_points().");
  m.def("frame_points", &frame_points, py::arg("frame"), py::arg("valid_only") = false,
        "All points (or only the valid ones) of a HalvexFrame as one structured array.");
  m.def("frame_valid_mask", &frame_valid_mask, py::arg("frame"), "Per point: True when its drop reason is 1.");
  m.def("frame_versions", &frame_versions, py::arg("frame"),
        "The versions a frame's header carries: proto, api, firmware and hdl, e.g. \"0.2.2\".");
  m.def("frame_time_ns", &frame_time_ns, py::arg("frame"), "Frame time in integer nanoseconds since the Unix epoch.");
}

}  // namespace halvex::python::native
