// Python class HalvexPlayback: iterates over the frames of a recording,
// optionally paced to the recorded time and looping at the end.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <pybind11/stl.h>

#include "python/bindings.h"
#include "python/frame.h"
#include "python/gil_release.h"
#include "python/io_error.h"
#include "python/path_argument.h"
#include "recording/paced_reader.h"

namespace halvex::python {

namespace py = pybind11;
using recording::PacedReader;

namespace {

// Pacing waits let other Python threads run and stay open to Ctrl-C: the
// interpreter lock is released for slices of at most 50 ms, and pending
// signals are handled between them.
void paced_sleep(std::chrono::nanoseconds wait) {
  // A 120 ms wait sleeps 50, 50 and 20 ms, checking for signals after each slice.
  constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(50);
  // The deadline is on the steady clock, so wall-clock changes neither shorten nor stretch the
  // wait.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    // A zero or negative wait returns at once, without releasing the interpreter lock.
    if (left <= std::chrono::nanoseconds::zero()) return;
    {
      GilReleased unlocked;
      // Only the sleep runs without the interpreter lock. PyErr_CheckSignals below needs the lock
      // held.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kSlice));
    }
    // An exception raised by a signal handler, such as KeyboardInterrupt, leaves paced_sleep and
    // reader_.next as error_already_set.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

// Floats as Rust prints them: 2.0, 0.5, 1e-7.
std::string float_text(double value) {
  // fmt's "{}" prints the shortest round-trip form, so 2.0 becomes "2" and gets ".0" appended,
  // while "0.5" is kept. The letters e, n and i leave exponent forms, nan and inf untouched.
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

std::optional<double> checked_rate(std::optional<double> rate) {
  // The rate is validated by recording::check_rate before the reader is built; a refused rate
  // raises ValueError and no object is made.
  if (Status s = recording::check_rate(rate); !s.ok()) throw py::value_error(s.error().message());
  return rate;
}

class PyHalvexPlayback {
 public:
  // None for loopback means false and None for filter_points means true. rate stays optional, with
  // None passed straight to the reader.
  PyHalvexPlayback(std::optional<double> rate, std::optional<bool> loopback, std::optional<bool> filter_points)
      : reader_(checked_rate(rate), loopback.value_or(false), filter_points.value_or(true)) {}

  void open(const std::string& file_path) {
    // The path is checked before the interpreter lock is let go, so the ValueError is raised with
    // it held.
    checked_path(file_path, "file_path");
    // Opening may block (a FIFO with no writer): other Python threads run
    // meanwhile. The file is attached once the lock is held again.
    Result<recording::OpenedRecording> opened = [&] {
      py::gil_scoped_release unlocked;
      return recording::HalvexPlaybackBase::open_recording(file_path);
    }();
    // The open result is handed to reader_.open even when opening failed. Either failure surfaces
    // through raise_io_error with that status's message.
    if (Status s = reader_.open(std::move(opened)); !s.ok()) raise_io_error(s.error().message());
  }

  void reset() {
    if (Status s = reader_.reset(); !s.ok()) raise_io_error(s.error().message());
  }

  py::object next() {
    // paced_sleep is the reader's wait function, so pacing waits release the interpreter lock and
    // can be interrupted.
    Result<std::optional<HalvexFrameWrapper>> next = reader_.next(paced_sleep);
    if (!next.ok()) raise_io_error(next.error().message());
    // An empty optional ends the stream. StopIteration then ends a Python for loop cleanly.
    if (!next->has_value()) throw py::stop_iteration();
    return to_python(std::move(**next));
  }

  std::optional<double> rate() const { return reader_.rate(); }
  bool loopback() const { return reader_.loopback(); }
  bool is_open() const { return reader_.playback().is_open(); }
  std::uint64_t frame_index() const { return reader_.playback().current_frame_index(); }
  // Nanoseconds become seconds as a double: 1500000000 ns reads as 1.5.
  double frame_timestamp() const { return static_cast<double>(reader_.playback().current_frame_timestamp_ns()) / 1e9; }

  std::string repr() const {
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    // The rate prints as Some(2.0) or None; booleans print in lower case.
    return fmt::format("HalvexPlayback(rate={}, loopback={}, filter_points={}, is_open={})",
                       reader_.rate() ? "Some(" + float_text(*reader_.rate()) + ")" : std::string("None"),
                       flag(reader_.loopback()), flag(reader_.playback().filter_points()), flag(is_open()));
  }

 private:
  PacedReader reader_;
};

constexpr const char* kPlaybackDoc =
    "HalvexPlayback(rate=None, loopback=None, filter_points=None)\n--\n\n"
    "Python wrapper for HalvexPlayback\n"
    "Provides simple frame-by-frame playback control";

constexpr const char* kInitDoc =
    "__init__(self, rate=None, loopback=None, filter_points=None)\n--\n\n"
    "Create a new HalvexPlayback instance\n"
    "\n"
    "Args:\n"
    "    rate: Playback rate (1.0 = real-time, None = as fast as possible, default: None)\n"
    "    loopback: Whether to loop when reaching the end of file (default: false)\n"
    "    filter_points: Whether to filter out invalid points during playback (default: true)";

constexpr const char* kOpenDoc =
    "open($self, file_path)\n--\n\n"
    "Open a file for playback\n"
    "\n"
    "Args:\n"
    "    file_path: Path to the recording file";

}  // namespace

void register_playback(py::module_& m) {
  py::options options;
  options.disable_function_signatures();

  // __iter__ returns the object itself, so it is its own iterator. __exit__ returns false, so
  // exceptions leave the with block, and it does not close the reader.
  py::class_<PyHalvexPlayback>(m, "HalvexPlayback", kPlaybackDoc)
      .def(py::init<std::optional<double>, std::optional<bool>, std::optional<bool>>(), kInitDoc,
           py::arg("rate") = py::none(), py::arg("loopback") = py::none(), py::arg("filter_points") = py::none())
      .def("open", &PyHalvexPlayback::open, kOpenDoc, py::arg("file_path"))
      .def("reset", &PyHalvexPlayback::reset, "reset($self)\n--\n\nReset playback to the beginning of the file")
      .def(
          "__iter__", [](py::object self) { return self; },
          "__iter__($self)\n--\n\nPython iterator support - returns self")
      .def("__next__", &PyHalvexPlayback::next, "__next__($self)\n--\n\nImplement next(self).")
      .def(
          "__enter__", [](py::object self) { return self; }, "__enter__($self)\n--\n\nContext manager entry")
      .def(
          "__exit__", [](PyHalvexPlayback&, py::object, py::object, py::object) { return false; },
          "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n", py::arg("_exc_type"), py::arg("_exc_val"),
          py::arg("_exc_tb"))
      .def("__repr__", &PyHalvexPlayback::repr, "__repr__($self)\n--\n\nString representation")
      .def_property_readonly("rate", &PyHalvexPlayback::rate, "Get playback rate")
      .def_property_readonly("loopback", &PyHalvexPlayback::loopback, "Get loopback setting")
      .def_property_readonly("is_open", &PyHalvexPlayback::is_open, "Check if a file is currently open")
      .def_property_readonly("frame_index", &PyHalvexPlayback::frame_index, "Get the current frame index")
      .def_property_readonly("frame_timestamp", &PyHalvexPlayback::frame_timestamp,
                             "Get the current frame timestamp in seconds");
}

}  // namespace halvex::python
