// HalvexFrame: read-only properties and NumPy accessors over one frame
// record, plus create_default_frame / create_test_frame.
//
// Every accessor counts its rows, allocates one float32 array of (N, k) and
// fills it in a single pass over the points; NumPy owns the result.
#include "python/frame.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "frame/spherical.h"
#include "python/bindings.h"
#include "sim/test_frame.h"

namespace halvex::python {

namespace py = pybind11;
using Frame = HalvexFrameWrapper;

namespace {

// Adds 1 for each point whose drop_reason equals kDropReasonSuccess; the bool converts to 0 or 1.
// An empty frame gives 0. The n_valid_points property and __repr__ use it, and make_array uses it
// to size filtered arrays.
std::size_t count_valid(const Frame& frame) {
  std::size_t n = 0;
  for (const PointDataWrapper& p : frame.points) n += p.drop_reason == kDropReasonSuccess;
  return n;
}

// One array of (rows, K) filled by `fill(point, row)` for every point, or
// only for valid points.
template <std::size_t K, typename Fill>
py::array_t<float> make_array(const Frame& frame, bool valid_only, Fill&& fill) {
  // A filtered array needs its exact row count before allocation, so valid_only walks the points
  // twice: once here to count and once below to fill. With no points, or no valid points, the
  // result is a (0, K) array.
  const std::size_t rows = valid_only ? count_valid(frame) : frame.points.size();
  // The array is C-contiguous (rows, K) float32 and its memory is not zeroed. Row i therefore
  // starts at out + i*K, and each fill has to write every column from 0 to K-1, or that column
  // keeps whatever was in memory.
  py::array_t<float> array({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(K)});
  // A single write cursor serves both branches: each fill writes one row of K floats and the
  // cursor then moves past it. Rows keep the order of frame.points, so row i of an unfiltered
  // array is point i.
  float* out = array.mutable_data();
  if (valid_only) {
    for (const PointDataWrapper& p : frame.points) {
      if (p.drop_reason != kDropReasonSuccess) continue;
      // Dropped points are skipped without moving the cursor. Filtered arrays therefore have no
      // gaps, and their row i is the i-th valid point, not point i.
      fill(p, out);
      out += K;
    }
  } else {
    for (const PointDataWrapper& p : frame.points) {
      // Unfiltered: each point, dropped or not, gets a row in input order. This is the same order
      // valid_mask uses.
      fill(p, out);
      out += K;
    }
  }
  return array;
}

// The fill functions build on each other (xyz, then xyzv, points, points_extended), so each column
// layout starts with the layout of the one before. The static *_columns lists in register_frame
// must keep the same order.
inline void fill_xyz(const PointDataWrapper& p, float* row) {
  row[0] = p.x;
  row[1] = p.y;
  row[2] = p.z;
}

// Column 3 is radial velocity. Columns 0 to 2 come from fill_xyz.
inline void fill_xyzv(const PointDataWrapper& p, float* row) {
  fill_xyz(p, row);
  row[3] = p.radial_vel;
}

// Columns 4 to 6 are added on top of the xyzv layout. The integer fields are stored as float32 so
// the whole row can share one dtype.
inline void fill_points(const PointDataWrapper& p, float* row) {
  fill_xyzv(p, row);
  row[4] = p.snr_linear;
  // float32 holds whole numbers exactly only up to 2^24 = 16777216. A nanosecond offset of
  // 16777217 is therefore stored as 16777216.
  row[5] = static_cast<float>(p.nanosecs_since_frame);
  // Valid points show 1.0 in this column, and other drop reasons show their own code. For example,
  // the test frame's dropped centre shows 21.0.
  row[6] = static_cast<float>(p.drop_reason);
}

// Columns 7 to 10 extend the seven-column points layout. point_index ends up last, as a float.
inline void fill_points_extended(const PointDataWrapper& p, float* row) {
  fill_points(p, row);
  row[7] = p.calibrated_reflectance;
  row[8] = p.noise_mean_estimate;
  row[9] = p.min_ramp_snr;
  row[10] = static_cast<float>(p.point_index);
}

// This layout does not build on fill_xyz. It unpacks point_index into two indices, adds the range,
// and copies velocity and SNR.
inline void fill_special_test(const PointDataWrapper& p, float* row) {
  // The upper bits of point_index, after a 12-bit shift, become the first column. The uint16 cast
  // keeps only the low 16 bits of the shifted value. For example, point_index 8195 (2*4096 + 3)
  // gives 2 here.
  row[0] = static_cast<float>(static_cast<std::uint16_t>(p.point_index >> 12));
  // The low 12 bits are the second column. The same 8195 gives 8195 & 4095 = 3.
  row[1] = static_cast<float>(p.point_index & 4095u);
  // The range is the Euclidean length of (x, y, z), computed in float. For example, (3, 4, 0)
  // gives 5.
  row[2] = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
  row[3] = p.radial_vel;
  row[4] = p.snr_linear;
}

// In each wrapper the template K must equal the number of columns its fill writes: 3, 4, 7, 11 and
// 5. A smaller K would let rows overwrite one another, and a larger one would leave columns
// unwritten.
py::array_t<float> xyz(const Frame& f, bool valid) { return make_array<3>(f, valid, fill_xyz); }
py::array_t<float> xyzv(const Frame& f, bool valid) { return make_array<4>(f, valid, fill_xyzv); }
py::array_t<float> points(const Frame& f, bool valid) { return make_array<7>(f, valid, fill_points); }
py::array_t<float> points_extended(const Frame& f, bool valid) {
  return make_array<11>(f, valid, fill_points_extended);
}
py::array_t<float> special_test(const Frame& f, bool valid) { return make_array<5>(f, valid, fill_special_test); }

// A degrees value of None, the Python default, gives the same result as False: angles in radians.
// The flag is read once and captured by value, so every row uses the same unit.
py::array_t<float> spherical(const Frame& f, bool valid, std::optional<bool> degrees) {
  const bool deg = degrees.value_or(false);
  return make_array<3>(f, valid, [deg](const PointDataWrapper& p, float* row) {
    // to_spherical converts each point separately, so the cost grows linearly with the number of
    // rows written.
    const Spherical s = to_spherical(p, deg);
    row[0] = s.range;
    row[1] = s.azimuth;
    row[2] = s.elevation;
  });
}

// This has the same layout as spherical(), with raw radial velocity added as column 3, so the two
// arrays share their first three columns.
py::array_t<float> spherical_v(const Frame& f, bool valid, std::optional<bool> degrees) {
  const bool deg = degrees.value_or(false);
  return make_array<4>(f, valid, [deg](const PointDataWrapper& p, float* row) {
    const Spherical s = to_spherical(p, deg);
    row[0] = s.range;
    row[1] = s.azimuth;
    row[2] = s.elevation;
    row[3] = p.radial_vel;
  });
}

// Whole seconds plus nanoseconds divided by 1e9. For example, 12 s and 500000000 ns give 12.5.
// With the default all-zero header the result is 0.0.
double timestamp_of(const Frame& f) {
  return static_cast<double>(f.header.timestamp_seconds) + static_cast<double>(f.header.timestamp_nanoseconds) / 1e9;
}

// A new Python list is built on every call, so a caller can change the returned list without
// affecting later calls.
py::list names(std::initializer_list<const char*> columns) {
  py::list list;
  for (const char* c : columns) list.append(c);
  return list;
}

// Docstrings start with "name(args)\n--\n\n" so that Python derives
// __text_signature__ from them.
#define SIGNATURE(sig) sig "\n--\n\n"

// The Args section is shared by the four spherical methods. doc() appends it after each method's
// own signature and summary.
const char* const kSphericalArgs =
    "\n\nArgs:\n    degrees (bool): If True, angles in degrees; if False, angles in radians. Default: False (radians)";

// Concatenates the two parts into a std::string. An empty rest leaves the first part unchanged.
std::string doc(const char* signature_and_summary, const char* rest = "") {
  return std::string(signature_and_summary) + rest;
}

// Docstring for create_test_frame. Its signature prefix, together with
// disable_function_signatures, is the text Python shows for the function.
const char* const kCreateTestFrameDoc = SIGNATURE(
    "create_test_frame(timestamp_seconds=None, timestamp_nanoseconds=None, frame_index=None, elevations=None, "
    "azimuths=None, range=None, drop_center=None)") R"(Create a test HalvexFrame with synthetic point cloud data arranged in a curved wall pattern

The wall is seen from the origin: elevation rows span -22.5 to 22.5 degrees
(lowest row first), azimuth columns -45 to 45 degrees, every point at the
same range. Points carry sensor-like timing (16384 ns per 8 points), SNR 10
and drop reason 1 (valid). The header names the simulated device SIM-001.

Args:
    timestamp_seconds (int): Frame timestamp, whole seconds. Default: 0
    timestamp_nanoseconds (int): Frame timestamp, nanoseconds. Default: 0
    frame_index (int): Frame index. Default: 0
    elevations (int): Number of elevation rows, at most 4096. Default: 32
    azimuths (int): Points per row. Default: 720
    range (float): Wall distance in metres. Default: 10.0
    drop_center (bool): Mark the centre region (|elevation| < 5.625 and
        |azimuth| < 11.25 degrees) invalid, drop reason 21. Default: False

Returns:
    HalvexFrame: the synthetic frame

Raises:
    ValueError: If more than 4096 elevation rows are requested)";

// Docstring for create_default_frame. It takes no arguments, so the signature line is empty apart
// from the name.
const char* const kCreateDefaultFrameDoc =
    SIGNATURE("create_default_frame()") R"(Create a default, empty HalvexFrame for Python

All header fields are zero, the configuration text is empty and there are
no points; identical to HalvexFrame().

Returns:
    HalvexFrame: the empty frame)";

}  // namespace

// The options object turns off pybind11's own generated signature lines while this function runs.
// The SIGNATURE prefixes are then the only signatures, and pybind11's defaults return when the
// options object goes out of scope.
void register_frame(py::module_& m) {
  py::options options;
  options.disable_function_signatures();

  // The Python class wraps HalvexFrameWrapper directly. Frames moved in through to_python and
  // frames passed back as const references are therefore the same type.
  py::class_<Frame> cls(m, "HalvexFrame", "Python-exposed frame containing point cloud data");
  // Default construction gives a frame with no points and a zero header, which is the same thing
  // create_default_frame returns.
  cls.def(py::init<>(), SIGNATURE("__init__(self)") "Create an empty frame: no points, all header fields zero");

  // Counts every point, including dropped ones, so this equals the row count of xyz(), points()
  // and valid_mask().
  cls.def_property_readonly(
      "n_points", [](const Frame& f) { return f.points.size(); }, "Number of points");
  // count_valid is reused as the getter, so each read of the property walks all points again.
  cls.def_property_readonly("n_valid_points", &count_valid, "Number of valid points (drop_reason 1)");
  cls.def_property_readonly(
      "frame_index", [](const Frame& f) { return f.header.frame_index; }, "Frame index from the header");
  // timestamp_of combines the header's seconds and nanoseconds fields into a single float of
  // seconds.
  cls.def_property_readonly("timestamp", &timestamp_of, "Frame timestamp in seconds since the Unix epoch");
  cls.def_property_readonly(
      "device_id", [](const Frame& f) { return f.header.device_id(); }, "Device identifier, e.g. SIM-001");

  // Shows the timestamp with six decimals, for example HalvexFrame(frame_index=0, n_points=0,
  // n_valid=0, timestamp=0.000000). Building the string walks all points once to get n_valid.
  cls.def("__repr__", [](const Frame& f) {
    return fmt::format("HalvexFrame(frame_index={}, n_points={}, n_valid={}, timestamp={:.6f})", f.header.frame_index,
                       f.points.size(), count_valid(f), timestamp_of(f));
  });

  // The unfiltered accessors pass valid=false, so dropped points keep their rows. Combine them
  // with valid_mask() to select valid rows afterwards.
  cls.def(
      "xyz", [](const Frame& f) { return xyz(f, false); },
      SIGNATURE("xyz(self)") "Get XYZ coordinates as (N, 3) array");
  cls.def(
      "xyzv", [](const Frame& f) { return xyzv(f, false); },
      SIGNATURE("xyzv(self)") "Get XYZ + radial velocity as (N, 4) array");
  cls.def(
      "points", [](const Frame& f) { return points(f, false); },
      SIGNATURE("points(self)") "Get points as a 2D array (N, 7) with columns:\n"
                                 "[x, y, z, radial_vel, snr_linear, nanosecs_since_frame, drop_reason]");
  cls.def(
      "points_extended", [](const Frame& f) { return points_extended(f, false); },
      SIGNATURE("points_extended(self)") "Get points as a 2D array (N, 11) with columns:\n"
                                          "[x, y, z, radial_vel, snr_linear, nanosecs_since_frame, drop_reason, "
                                          "calibrated_reflectance, noise_mean_estimate, min_ramp_snr, point_index]");
  // The argument defaults to None so the optional stays empty, and spherical() then falls back to
  // radians.
  cls.def(
      "spherical", [](const Frame& f, std::optional<bool> degrees) { return spherical(f, false, degrees); },
      py::arg("degrees") = py::none(),
      doc(SIGNATURE("spherical(self, degrees=None)") "Get spherical coordinates as (N, 3) array [range, azimuth, "
                                                     "elevation]",
          kSphericalArgs)
          .c_str());
  cls.def(
      "spherical_v", [](const Frame& f, std::optional<bool> degrees) { return spherical_v(f, false, degrees); },
      py::arg("degrees") = py::none(),
      doc(SIGNATURE("spherical_v(self, degrees=None)") "Get spherical coordinates + velocity as (N, 4) array "
                                                       "[range, azimuth, elevation, radial_vel]",
          kSphericalArgs)
          .c_str());
  cls.def(
      "special_test", [](const Frame& f) { return special_test(f, false); },
      SIGNATURE("special_test(self)") "Get points as a 2D array (N, 5) with columns:\n"
                                       "[azimuth_idx, elevation_idx, range, doppler, snr]\n\n"
                                       "This is designed for internal systems test team usage");

  // The valid_ accessors pass valid=true. If every point is valid, their result matches the
  // unfiltered one row for row.
  cls.def(
      "valid_xyz", [](const Frame& f) { return xyz(f, true); },
      SIGNATURE("valid_xyz(self)") "Get XYZ coordinates as (N, 3) array, filtering out invalid points\n"
                                    "If invalid points are already filtered out, this return is identical to: xyz()");
  cls.def(
      "valid_xyzv", [](const Frame& f) { return xyzv(f, true); },
      SIGNATURE("valid_xyzv(self)") "Get XYZ + radial velocity as (N, 4) array, filtering out invalid points\n"
                                     "If invalid points are already filtered out, this return is identical to: "
                                     "xyzv()");
  cls.def(
      "valid_points", [](const Frame& f) { return points(f, true); },
      SIGNATURE("valid_points(self)") "Get all point data as (N, 7) array, filtering out invalid points\n"
                                       "If invalid points are already filtered out, this return is identical to: "
                                       "points()");
  cls.def(
      "valid_points_extended", [](const Frame& f) { return points_extended(f, true); },
      SIGNATURE("valid_points_extended(self)") "Get all point data as (N, 11) array, filtering out invalid points\n"
                                                "If invalid points are already filtered out, this return is "
                                                "identical to: points_extended()");
  // This is a filtered spherical array with the same degrees handling as spherical(). Rows are the
  // valid points in input order.
  cls.def(
      "valid_spherical", [](const Frame& f, std::optional<bool> degrees) { return spherical(f, true, degrees); },
      py::arg("degrees") = py::none(),
      doc(SIGNATURE("valid_spherical(self, degrees=None)") "Get spherical coordinates as (N, 3) array, filtering "
                                                           "out invalid points",
          kSphericalArgs)
          .c_str());
  cls.def(
      "valid_spherical_v", [](const Frame& f, std::optional<bool> degrees) { return spherical_v(f, true, degrees); },
      py::arg("degrees") = py::none(),
      doc(SIGNATURE("valid_spherical_v(self, degrees=None)") "Get spherical coordinates + velocity as (N, 4) "
                                                             "array, filtering out invalid points",
          kSphericalArgs)
          .c_str());
  cls.def(
      "valid_special_test", [](const Frame& f) { return special_test(f, true); },
      SIGNATURE("valid_special_test(self)") "Get special test data as (N, 5) array, filtering out invalid points\n"
                                             "If invalid points are already filtered out, this return is identical "
                                             "to: special_test()");

  // Returns a Python list of bool, not a NumPy array. Entry i says whether point i is valid, so it
  // matches rows of the unfiltered arrays position for position.
  cls.def(
      "valid_mask",
      [](const Frame& f) {
        // The list is created at its final length and then filled by index, so no append calls are
        // needed.
        py::list mask(f.points.size());
        for (std::size_t i = 0; i < f.points.size(); ++i) {
          // Only kDropReasonSuccess counts as valid, the same test that count_valid and make_array
          // use.
          mask[i] = py::bool_(f.points[i].drop_reason == kDropReasonSuccess);
        }
        return mask;
      },
      SIGNATURE("valid_mask(self)") "Get boolean mask of valid points");
  cls.def(
      "describe",
      [](const Frame& f) {
        // Python's own buffered output first, so the summary lands after it.
        try {
          // print_info writes through C++, past Python's sys.stdout buffer. Flushing first keeps
          // text printed earlier from Python ahead of the summary. A failing flush, for example
          // when sys.stdout is None, is caught and ignored so the summary still prints.
          py::module_::import("sys").attr("stdout").attr("flush")();
        } catch (const py::error_already_set&) {
        }
        // The frame is printed straight to the process's standard output. Nothing is returned to
        // Python.
        f.print_info();
      },
      SIGNATURE("describe(self)") "Print detailed frame information (header, versions, sample points) to stdout");

  // These static lists give the column names, in order, for the matching accessor. Each must list
  // names in the order its fill function writes them.
  cls.def_static(
      "xyz_columns",
      [] {
        return names({"x", "y", "z"});
      },
      SIGNATURE("xyz_columns()") "Get column names for the xyz() array");
  cls.def_static(
      "xyzv_columns",
      [] {
        return names({"x", "y", "z", "radial_vel"});
      },
      SIGNATURE("xyzv_columns()") "Get column names for the xyzv() array");
  cls.def_static(
      "points_columns",
      [] {
        // These are the seven names in the column order written by fill_points, with the xyzv
        // names first.
        return names({"x", "y", "z", "radial_vel", "snr_linear", "nanosecs_since_frame", "drop_reason"});
      },
      SIGNATURE("points_columns()") "Get column names for the points() array");
  cls.def_static(
      "points_extended_columns",
      [] {
        // These are the eleven names in the column order written by fill_points_extended.
        // point_index is last because fill_points_extended writes it last.
        return names({"x", "y", "z", "radial_vel", "snr_linear", "nanosecs_since_frame", "drop_reason",
                      "calibrated_reflectance", "noise_mean_estimate", "min_ramp_snr", "point_index"});
      },
      SIGNATURE("points_extended_columns()") "Get column names for the points_extended() array");
  cls.def_static(
      "spherical_columns",
      [] {
        // Range first, then azimuth and elevation, as the spherical lambda writes them.
        return names({"range", "azimuth", "elevation"});
      },
      SIGNATURE("spherical_columns()") "Get column names for the spherical() array");
  cls.def_static(
      "spherical_v_columns",
      [] {
        return names({"range", "azimuth", "elevation", "radial_vel"});
      },
      SIGNATURE("spherical_v_columns()") "Get column names for the spherical_v() array");
  cls.def_static(
      "special_test_columns",
      [] {
        // These five names follow the column order of fill_special_test: the two indices unpacked
        // from point_index, then range, radial velocity and SNR.
        return names({"azimuth_idx", "elevation_idx", "range", "radial_vel", "snr_linear"});
      },
      SIGNATURE("special_test_columns()") "Get column names for the special_test() array");
}

// These are module-level functions. They disable generated signatures for the same reason as
// register_frame.
void register_frame_functions(py::module_& m) {
  py::options options;
  options.disable_function_signatures();

  // Value-initialises a frame and moves it into a new Python HalvexFrame. The result is the same
  // as calling HalvexFrame().
  m.def(
      "create_default_frame", [] { return to_python(Frame{}); }, kCreateDefaultFrameDoc);
  m.def(
      "create_test_frame",
      [](std::optional<std::int64_t> timestamp_seconds, std::optional<std::int32_t> timestamp_nanoseconds,
         std::optional<std::uint32_t> frame_index, std::optional<std::uint32_t> elevations,
         std::optional<std::uint32_t> azimuths, std::optional<float> range, std::optional<bool> drop_center) {
        // A default-constructed TestFrameOptions supplies the fallback for each argument left as
        // None. The defaults therefore live only in that struct, and the docstring has to be kept
        // in step with it by hand.
        sim::TestFrameOptions defaults;
        // Designated initialisers must name the fields in the order TestFrameOptions declares
        // them. pybind11 rejects a negative or too-large int for the unsigned arguments with
        // TypeError before this runs.
        sim::TestFrameOptions requested{
            .timestamp_seconds = timestamp_seconds.value_or(defaults.timestamp_seconds),
            .timestamp_nanoseconds = timestamp_nanoseconds.value_or(defaults.timestamp_nanoseconds),
            .frame_index = frame_index.value_or(defaults.frame_index),
            .elevations = elevations.value_or(defaults.elevations),
            .azimuths = azimuths.value_or(defaults.azimuths),
            .range = range.value_or(defaults.range),
            .drop_center = drop_center.value_or(defaults.drop_center),
        };
        // make_test_frame returns either a frame or an error. An error message, such as the one
        // for more than 4096 elevation rows, becomes Python's ValueError.
        auto frame = sim::make_test_frame(requested);
        if (!frame) throw py::value_error(frame.error().message());
        // The finished frame is moved into the Python object rather than copied element by
        // element.
        return to_python(std::move(frame).value());
      },
      py::arg("timestamp_seconds") = py::none(), py::arg("timestamp_nanoseconds") = py::none(),
      py::arg("frame_index") = py::none(), py::arg("elevations") = py::none(), py::arg("azimuths") = py::none(),
      py::arg("range") = py::none(), py::arg("drop_center") = py::none(), kCreateTestFrameDoc);
}

}  // namespace halvex::python
