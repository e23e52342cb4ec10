// Python classes HalvexRecorder and RecordStatus.
#include "recording/recorder.h"

#include <cstdint>
#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "files/limits.h"
#include "python/bindings.h"
#include "python/frame.h"
#include "python/io_error.h"
#include "python/path_argument.h"

namespace halvex::python {

namespace py = pybind11;
using recording::HalvexRecorder;
using recording::RecorderConfig;
using recording::RecordStatus;

namespace {

// The status as Python sees it: the stop or split reason is not exposed.
struct PyRecordStatus {
  // Explicit values keep the three states fixed. A default-constructed status is Ok.
  enum class Value : std::uint8_t { Ok = 0, Split = 1, Stop = 2 };
  Value value = Value::Ok;

  // text() backs __str__ and name() backs __repr__. The trailing returns cover a value outside the
  // three enumerators.
  const char* text() const {
    switch (value) {
      case Value::Ok:
        return "ok";
      case Value::Split:
        return "split";
      case Value::Stop:
        return "stop";
    }
    return "unknown";
  }
  const char* name() const {
    switch (value) {
      case Value::Ok:
        return "OK";
      case Value::Split:
        return "SPLIT";
      case Value::Stop:
        return "STOP";
    }
    return "UNKNOWN";
  }
};

class PyHalvexRecorder {
 public:
  explicit PyHalvexRecorder(HalvexRecorder recorder) : recorder_(std::move(recorder)) {}

  // Calling this after finalize raises rather than touching the empty optional. The core status
  // kind is mapped one to one, and an unmatched kind falls back to Ok.
  PyRecordStatus record_frame(const HalvexFrameWrapper& frame) {
    if (!recorder_) raise_io_error("Recorder has already been finalized");
    Result<RecordStatus> status = recorder_->record_frame(frame);
    if (!status.ok()) raise_io_error("Failed to record frame: " + status.error().message());
    switch (status->kind) {
      case RecordStatus::Kind::Ok:
        return {PyRecordStatus::Value::Ok};
      case RecordStatus::Kind::Split:
        return {PyRecordStatus::Value::Split};
      case RecordStatus::Kind::Stop:
        return {PyRecordStatus::Value::Stop};
    }
    return {};
  }

  // A second call returns at once, which makes finalize and __exit__ repeatable.
  void finalize() {
    if (!recorder_) return;
    HalvexRecorder recorder = std::move(*recorder_);
    // The optional is emptied before finalizing, so even a failed finalize leaves the object
    // inactive, and no later call retries it.
    recorder_.reset();
    if (Status s = std::move(recorder).finalize(); !s.ok()) {
      raise_io_error("Failed to finalize: " + s.error().message());
    }
  }

  // After finalize both counters read 0, because the recorder is gone.
  std::uint32_t frames_recorded() const { return recorder_ ? recorder_->total_frames() : 0; }
  std::uint32_t split_count() const { return recorder_ ? recorder_->file_count() : 0; }
  bool is_active() const { return recorder_.has_value(); }

 private:
  std::optional<HalvexRecorder> recorder_;
};

// Used as the init factory. Every None argument means no limit, except timestamp_filename (default
// true) and buffer_size_mb (default 4).
PyHalvexRecorder make_recorder(const std::string& output_path, std::optional<bool> timestamp_filename,
                               std::optional<std::uint32_t> frames_per_file,
                               std::optional<std::uint64_t> duration_per_file,
                               std::optional<std::uint64_t> size_per_file_mb,
                               std::optional<std::uint32_t> max_total_frames,
                               std::optional<std::uint64_t> max_total_duration,
                               std::optional<std::uint64_t> max_total_size_mb,
                               std::optional<std::uint64_t> buffer_size_mb) {
  RecorderConfig config;
  // The path is checked first, so a NUL raises ValueError before any other field is set.
  config.output_path = checked_path(output_path, "output_path");
  config.timestamp_filename = timestamp_filename.value_or(true);
  config.frames_per_file = frames_per_file;
  config.duration_per_file = duration_per_file;
  // Sizes arrive in MB and are stored in bytes through files::mib_to_bytes; a None size leaves the
  // field unset.
  if (size_per_file_mb) config.size_per_file = files::mib_to_bytes(*size_per_file_mb);
  config.max_total_frames = max_total_frames;
  config.max_total_duration = max_total_duration;
  if (max_total_size_mb) config.max_total_size = files::mib_to_bytes(*max_total_size_mb);
  const std::uint64_t buffer = files::mib_to_bytes(buffer_size_mb.value_or(4));
  // The byte count is capped at SIZE_MAX, so a huge request cannot wrap on a platform with a
  // 32-bit size_t.
  config.buffer_size = buffer > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(buffer);

  // The configuration is validated before any file is created. A refused one raises without
  // touching the disk.
  if (Status s = config.validate(); !s.ok()) raise_io_error(s.error().message());
  // Creating the first file may block on a slow file system: other Python
  // threads run meanwhile (the recorder is not shared with them yet).
  Result<HalvexRecorder> recorder = [&] {
    py::gil_scoped_release unlocked;
    return HalvexRecorder::create(std::move(config));
  }();
  if (!recorder.ok()) raise_io_error("Failed to create recorder: " + recorder.error().message());
  // The new recorder is moved into the wrapper, which holds it in an optional until finalize.
  return PyHalvexRecorder(std::move(recorder).value());
}

constexpr const char* kRecorderDoc =
    "HalvexRecorder(output_path, timestamp_filename=None, frames_per_file=None, duration_per_file=None, "
    "size_per_file_mb=None, max_total_frames=None, max_total_duration=None, max_total_size_mb=None, "
    "buffer_size_mb=None)\n--\n\n"
    "Python wrapper for HalvexRecorder\n"
    "Provides interface for recording frames to disk with automatic file splitting";

constexpr const char* kInitDoc =
    "__init__(self, output_path, timestamp_filename=None, frames_per_file=None, duration_per_file=None, "
    "size_per_file_mb=None, max_total_frames=None, max_total_duration=None, max_total_size_mb=None, "
    "buffer_size_mb=None)\n--\n\n"
    "Create a new HalvexRecorder instance\n"
    "\n"
    "Args:\n"
    "    output_path: Base path for output recording file(s)\n"
    "    timestamp_filename: Whether to add timestamp to filename (default: true)\n"
    "    frames_per_file: Maximum frames per file before splitting (None = no limit)\n"
    "    duration_per_file: Maximum seconds per file before splitting (None = no limit)\n"
    "    size_per_file_mb: Maximum MB per file before splitting (None = no limit)\n"
    "    max_total_frames: Maximum total frames across all files (None = no limit)\n"
    "    max_total_duration: Maximum total seconds across all files (None = no limit)\n"
    "    max_total_size_mb: Maximum total MB across all files (None = no limit)\n"
    "    buffer_size_mb: Frame buffer size in MB for writing (default: 4, advanced users only)";

constexpr const char* kRecordFrameDoc =
    "record_frame($self, frame)\n--\n\n"
    "Record a frame to disk\n"
    "\n"
    "Args:\n"
    "    frame: HalvexFrame to record\n"
    "\n"
    "Returns:\n"
    "    RecordStatus indicating the result:\n"
    "    - RecordStatus.OK: Frame recorded successfully, continue recording\n"
    "    - RecordStatus.SPLIT: Frame recorded, but file was split due to limits\n"
    "    - RecordStatus.STOP: Recording limit reached, should stop recording";

constexpr const char* kFinalizeDoc =
    "finalize($self)\n--\n\n"
    "Finalize the recording and close all files\n"
    "\n"
    "This should be called when recording is complete to ensure\n"
    "all data is written and files are properly closed.";

}  // namespace

void register_recorder(py::module_& m) {
  py::options options;
  options.disable_function_signatures();

  // Both classes exist before any method is added, so every signature names
  // RecordStatus; the module lists them in this order.
  py::class_<PyHalvexRecorder> recorder(m, "HalvexRecorder", kRecorderDoc);
  // RecordStatus is declared before record_frame is added, so its docstring can name the return
  // type.
  py::class_<PyRecordStatus> status(m, "RecordStatus", "Simple result status for recording operations");

  recorder
      .def(py::init(&make_recorder), kInitDoc, py::arg("output_path"), py::arg("timestamp_filename") = py::none(),
           py::arg("frames_per_file") = py::none(), py::arg("duration_per_file") = py::none(),
           py::arg("size_per_file_mb") = py::none(), py::arg("max_total_frames") = py::none(),
           py::arg("max_total_duration") = py::none(), py::arg("max_total_size_mb") = py::none(),
           py::arg("buffer_size_mb") = py::none())
      .def("record_frame", &PyHalvexRecorder::record_frame, kRecordFrameDoc, py::arg("frame"))
      .def("finalize", &PyHalvexRecorder::finalize, kFinalizeDoc)
      .def(
          "__enter__", [](py::object self) { return self; }, "__enter__($self)\n--\n\nContext manager entry")
      .def(
          "__exit__",
          [](PyHalvexRecorder& self, py::object, py::object, py::object) {
            // Leaving a with block finalizes the recording. Returning false lets an exception from
            // the block continue; a finalize failure is raised from __exit__ itself.
            self.finalize();
            return false;
          },
          "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\nContext manager exit - ensures recording is finalized",
          py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"))
      .def_property_readonly("frames_recorded", &PyHalvexRecorder::frames_recorded,
                             "Get the total number of frames recorded across all files")
      .def_property_readonly("split_count", &PyHalvexRecorder::split_count,
                             "Get the number of files created (split count)")
      .def_property_readonly("is_active", &PyHalvexRecorder::is_active,
                             "Check if the recorder is still active (not finalized)")
      .def("__repr__", [](const PyHalvexRecorder& self) {
        // A finalized recorder shows only active=false, since its counters would read 0.
        if (!self.is_active()) return std::string("HalvexRecorder(active=false)");
        return fmt::format("HalvexRecorder(frames_recorded={}, split_count={}, active=true)", self.frames_recorded(),
                           self.split_count());
      });

  // Each constant is a static read-only property.
  const auto constant = [&](const char* name, PyRecordStatus::Value value) {
    // A new instance on every access.
    status.def_property_readonly_static(name, [value](py::object) { return PyRecordStatus{value}; });
  };
  constant("OK", PyRecordStatus::Value::Ok);
  constant("SPLIT", PyRecordStatus::Value::Split);
  constant("STOP", PyRecordStatus::Value::Stop);
  status
      .def(
          "__eq__",
          [](const PyRecordStatus& self, py::handle other) -> py::object {
            // Returning NotImplemented lets Python try the reflected comparison and then fall back
            // to identity, so RecordStatus.OK == "ok" is False.
            if (!py::isinstance<PyRecordStatus>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            // Equality goes by value, not identity: each access to RecordStatus.OK makes a new
            // instance, so "is" between two of them is false while == is true.
            return py::bool_(self.value == other.cast<const PyRecordStatus&>().value);
          },
          py::is_operator())
      .def("__str__", [](const PyRecordStatus& self) { return self.text(); })
      .def("__repr__", [](const PyRecordStatus& self) { return fmt::format("RecordStatus.{}", self.name()); });
}

}  // namespace halvex::python
