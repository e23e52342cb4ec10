// Raw captures for the halvex package: Capture (record a stream into pcap
// files), CaptureReader (the datagrams of a capture), OfflineProcessor (the
// sensor client's frames from a capture) and replay (send a capture again).
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <pybind11/stl.h>

#include "capture/capture_reader.h"
#include "capture/capture_session.h"
#include "capture/offline_processor.h"
#include "capture/replay.h"
#include "python/frame.h"
#include "python/gil_release.h"
#include "python/io_error.h"
#include "python/native/registration.h"

namespace halvex::python::native {

namespace py = pybind11;
using namespace halvex::capture;

namespace {

// Turns an endpoint into a (host text, port) tuple, the form used for both source and destination
// in CaptureReader rows.
py::tuple endpoint(const Endpoint& e) { return py::make_tuple(e.socket_address().host(), e.port); }

// Copies the reader's counters into a new dict on each call, so a returned dict does not change as
// reading goes on.
py::dict counts_dict(const CaptureReadCounts& c) {
  py::dict d;
  d["records"] = c.records;
  d["datagrams"] = c.datagrams;
  d["not_udp"] = c.not_udp;
  d["not_matching"] = c.not_matching;
  d["fragments"] = c.fragments;
  d["damaged"] = c.damaged;
  return d;
}

// A snapshot of the session's status as a Python dict.
py::dict status_dict(const CaptureStatus& s) {
  py::dict d;
  d["running"] = s.running;
  d["datagrams"] = s.datagrams;
  d["bytes"] = s.bytes;
  d["truncated"] = s.truncated;
  d["sequence_gaps"] = s.sequence_gaps;
  d["duplicates"] = s.duplicates;
  d["files"] = s.files;
  d["current_file"] = s.current_file;
  // An empty end_reason becomes None, which Python sees while the capture is still running; any
  // other text is passed through as a str.
  d["end_reason"] = s.end_reason.empty() ? py::object(py::none()) : py::object(py::str(s.end_reason));
  d["failed"] = s.failed;
  return d;
}

// Clamping the wait to 1e9 seconds keeps the conversion to steady_clock's integer duration in
// range. With nanosecond ticks that is about 1e18 of the roughly 9.2e18 a 64-bit count holds.
constexpr double kLongestWait = 1e9;  // seconds; more is the same as forever
// The longest time wait() blocks before it checks whether the interpreter is exiting.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

// A capture: configured at construction, receiving between start() and stop().
class PyCapture {
 public:
  // The configuration is validated once, here. An invalid one raises ValueError and no object is
  // created.
  explicit PyCapture(CaptureConfig config) : config_(std::move(config)) {
    if (Status valid = config_.validate(); !valid.ok()) throw py::value_error(valid.error().chain());
  }
  void start() {
    // Only a session that is still running blocks a restart. A stopped or ended session is
    // replaced when the new session_ is assigned, and its final status is lost.
    if (session_ && session_->status().running) throw std::runtime_error("Capture is already running");
    auto started = CaptureSession::start(config_);
    // A failed start, such as a file that cannot be created or a group that cannot be joined,
    // raises IOError and leaves session_ unchanged.
    if (!started.ok()) raise_io_error(started.error().chain());
    session_ = std::move(started).value();
  }
  // Before start() there is nothing to stop. stop() can then be called on any instance, which
  // __exit__ relies on.
  void stop() {
    if (!session_) return;
    Status stopped = Status();
    {
      // The interpreter lock is released during session_->stop(), so other Python threads keep
      // running while it finishes. It is taken back before the error is raised.
      GilReleased unlocked;
      stopped = session_->stop();
    }
    if (!stopped.ok()) raise_io_error(stopped.error().chain());
  }
  // Before the first start() this reports a default CaptureStatus, so the dict always has the same
  // keys.
  py::dict status() const {
    if (!session_) {
      CaptureStatus idle;
      return status_dict(idle);
    }
    return status_dict(session_->status());
  }
  bool wait(double timeout_s) const {
    // Written as !(timeout_s >= 0) so that NaN is rejected as well as negative values.
    if (!(timeout_s >= 0)) throw py::value_error(fmt::format("timeout must be 0 or more seconds, got {}", timeout_s));
    // With no session there is nothing to wait for, so this reports True as if the capture had
    // ended.
    if (!session_) return true;
    // Longer waits end in slices, so the interpreter's exit is noticed.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(std::min(timeout_s, kLongestWait)));
    // The lock stays released for the whole loop. GilReleased takes it back on return, or parks
    // the thread if the interpreter is finalising.
    GilReleased unlocked;
    for (;;) {
      const auto left = until - std::chrono::steady_clock::now();
      // Once the deadline has passed, a zero-length wait makes one last check and returns whether
      // the capture has ended.
      if (left <= left.zero()) return session_->wait_for(std::chrono::milliseconds(0));
      const auto slice = std::min<std::chrono::steady_clock::duration>(left, kWaitSlice);
      // Each slice is at most 100 ms, rounded up to whole milliseconds so a remainder under 1 ms
      // does not become a zero wait. For example, 0.25 s waits in slices of 100, 100 and 50 ms.
      if (session_->wait_for(std::chrono::ceil<std::chrono::milliseconds>(slice))) return true;
      // Returns False when the interpreter starts finalising, without waiting out the rest of the
      // timeout.
      if (interpreter_exiting()) return false;
    }
  }

 private:
  CaptureConfig config_;
  std::unique_ptr<CaptureSession> session_;
};

// A group of None becomes empty text, which per the CaptureReader docstring means any group; port
// 0 means any port. Bad group text raises ValueError.
CaptureFilter filter_from(const std::optional<std::string>& group, std::uint16_t port) {
  auto filter = CaptureFilter::from_text(group.value_or(""), port);
  if (!filter.ok()) throw py::value_error(filter.error().chain());
  return *filter;
}

class PyCaptureReader {
 public:
  // reader_ is set only after a successful open, so every method that runs afterwards can
  // dereference it.
  PyCaptureReader(const std::string& path, const std::optional<std::string>& group, std::uint16_t port) {
    auto reader = CaptureReader::open(path, filter_from(group, port));
    if (!reader.ok()) raise_io_error(reader.error().chain());
    reader_.emplace(std::move(reader).value());
  }
  // Each call returns one datagram as (time_ns, payload bytes, source, destination). The end of
  // the file raises StopIteration, and a read error raises IOError.
  py::object next() {
    auto next = reader_->next();
    if (!next.ok()) raise_io_error(next.error().chain());
    if (!*next) throw py::stop_iteration();
    const CapturedDatagram& d = **next;
    // py::bytes copies the payload into a new Python object, so the returned tuple remains valid
    // after the next read.
    return py::make_tuple(d.time_ns, py::bytes(reinterpret_cast<const char*>(d.payload.data()), d.payload.size()),
                          endpoint(d.source), endpoint(d.destination));
  }
  py::dict counts() const { return counts_dict(reader_->counts()); }
  std::string link_type() const { return reader_->link_type_name(); }

 private:
  std::optional<CaptureReader> reader_;
};

// One thread at a time runs the processor (others wait for their turn without
// the interpreter lock); close() releases the file at once, or as soon as the
// frame being made is done.
class PyOfflineProcessor {
 public:
  // A file that cannot be opened or a configuration that does not validate raises IOError here.
  PyOfflineProcessor(const std::string& path, const peltra::PeltraConfig& config) {
    auto processor = OfflineProcessor::open(path, config);
    if (!processor.ok()) raise_io_error(processor.error().chain());
    processor_ = std::move(processor).value();
  }
  // Frames are built off the interpreter lock. The frame is turned into a Python object only after
  // the lock is taken back at the end of the inner scope.
  py::object next() {
    HalvexFrameWrapper frame;
    Result<bool> more = false;
    {
      // The lock is released before waiting on turn_. A thread queued behind another thread's
      // frame therefore does not block the rest of Python.
      GilReleased unlocked;
      std::lock_guard turn(turn_);
      // After close() processor_ is null, so iteration ends with StopIteration rather than an
      // error.
      if (!processor_) {
        more = false;
      } else {
        more = processor_->next_frame(frame);
        // The counters are copied after every attempt, including one that fails. This keeps
        // counts() and frames readable later without taking turn_.
        remember_counts();
      }
    }
    if (!more.ok()) raise_io_error(more.error().chain());
    if (!*more) throw py::stop_iteration();
    // Moving the frame into Python avoids copying its points.
    return to_python(std::move(frame));
  }
  // Takes turn_ like next(), so a frame in progress on another thread finishes before the
  // processor and its file are released.
  void close() {
    GilReleased unlocked;
    std::lock_guard turn(turn_);
    processor_.reset();
  }
  // These getters read only the copies guarded by state_. They never wait for a frame being built.
  py::dict counts() const {
    std::lock_guard state(state_);
    return counts_dict(counts_);
  }
  std::uint64_t frames() const {
    std::lock_guard state(state_);
    return frames_;
  }
  double capture_seconds() const {
    std::lock_guard state(state_);
    // The span from the first to the latest datagram processed. It is 0.0 before any frame, when
    // both times are still 0.
    return static_cast<double>(last_time_ns_ - first_time_ns_) / 1e9;
  }
  py::dict receiver_drops() const {
    std::lock_guard state(state_);
    const auto& r = drops_;
    py::dict d;
    d["dsp_received"] = r.dsp_received;
    d["dsp_dropped"] = r.dsp_dropped;
    d["dsp_duplicates"] = r.dsp_duplicates;
    d["heartbeat_received"] = r.heartbeat_received;
    d["heartbeat_dropped"] = r.heartbeat_dropped;
    d["heartbeat_duplicates"] = r.heartbeat_duplicates;
    d["unparsed"] = r.unparsed;
    return d;
  }

 private:
  // Copies of the processor's figures: readable while another thread runs
  // it, and after close().
  void remember_counts() {
    // state_ is taken while turn_ is already held and the interpreter lock is not. Getters hold
    // state_ only briefly, so the lock order never closes into a cycle.
    std::lock_guard state(state_);
    counts_ = processor_->reader().counts();
    frames_ = processor_->frames();
    first_time_ns_ = processor_->first_time_ns();
    last_time_ns_ = processor_->last_time_ns();
    drops_ = processor_->receiver_drops();
  }

  std::unique_ptr<OfflineProcessor> processor_;
  // turn_ serialises next() and close() around processor_.
  std::mutex turn_;
  // state_ guards the copied figures below. It is mutable so that the const getters can lock it.
  mutable std::mutex state_;
  CaptureReadCounts counts_;
  std::uint64_t frames_ = 0;
  std::int64_t first_time_ns_ = 0;
  std::int64_t last_time_ns_ = 0;
  peltra::PeltraReceiverDropsReport drops_;
};

// Every UDP destination of a capture with its number of datagrams: what a
// reader with the wrong group or port would have found instead.
py::dict capture_destinations(const std::string& path) {
  // The empty filter matches every UDP destination, so the count covers the whole capture.
  auto reader = CaptureReader::open(path, CaptureFilter{});
  if (!reader.ok()) raise_io_error(reader.error().chain());
  // The key is the destination address and port. Because std::map keeps its keys sorted, the
  // returned dict comes out in key order.
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::uint64_t> counts;
  {
    // The whole file is read without the interpreter lock.
    py::gil_scoped_release release;
    for (;;) {
      auto next = reader->next();
      if (!next.ok()) {
        // The lock is taken back before the Python error is set, because PyErr_SetString needs it.
        // The exception then unwinds out through both guards.
        py::gil_scoped_acquire acquire;
        raise_io_error(next.error().chain());
      }
      if (!*next) break;
      ++counts[{(*next)->destination.address, (*next)->destination.port}];
    }
  }
  py::dict d;
  for (const auto& [where, count] : counts) {
    // Integer keys are turned into (host text, port) tuples only after reading has finished, while
    // the lock is held again.
    d[py::make_tuple(capture::Endpoint{where.first, where.second}.socket_address().host(), where.second)] = count;
  }
  return d;
}

// Sends on a thread without the GIL; the calling thread stays responsive to
// Ctrl-C, which stops the replay and is raised as KeyboardInterrupt.
py::dict run_replay(const std::string& path, const std::string& destination, const std::string& interface_addr,
                    double speed, bool loop, const std::optional<std::string>& group, std::uint16_t port,
                    std::uint8_t ttl, double max_gap) {
  // All options are filled in and validated before any thread starts. Bad options raise ValueError
  // without sending anything.
  ReplayOptions options;
  options.max_gap_s = max_gap;
  options.destination = destination;
  options.interface_addr = interface_addr;
  options.speed = speed;
  options.loop = loop;
  options.filter_group = group.value_or("");
  options.filter_port = port;
  options.ttl = ttl;
  if (Status valid = options.validate(); !valid.ok()) throw py::value_error(valid.error().chain());
  // stop is handed to replay as its cancel flag. done tells the polling loop that outcome has been
  // written.
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::optional<Result<ReplayStats>> outcome;
  bool interrupted = false;
  {
    JoiningThread sender(
        [&] {
          // outcome is written on the sender thread. It is read only after join, so the write is
          // visible to the caller.
          outcome.emplace(replay(path, options, &stop));
          done = true;
        },
        [&] { stop = true; });
    // Every 20 ms the loop releases the lock, sleeps, then takes the lock back and runs Python's
    // signal handlers.
    while (!done) {
      {
        GilReleased unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A looping replay on a daemon thread: the sender stops before this
        // thread parks for good.
        if (interpreter_exiting()) sender.join();
      }
      // PyErr_CheckSignals runs Python's handlers with the lock held. Ctrl-C leaves
      // KeyboardInterrupt pending and a nonzero result, which ends the loop.
      if (PyErr_CheckSignals() != 0) {
        interrupted = true;
        break;
      }
    }
    // join() first sets stop, so an interrupted or looping replay returns. The wait for the thread
    // happens without the lock.
    GilReleased unlocked;
    sender.join();
  }
  // Re-raises the pending KeyboardInterrupt only after the sender thread has ended.
  if (interrupted) throw py::error_already_set();
  if (!outcome->ok()) raise_io_error(outcome->error().chain());
  // On success the replay statistics are copied into a new dict.
  const ReplayStats& s = outcome->value();
  py::dict d;
  d["datagrams"] = s.datagrams;
  d["bytes"] = s.bytes;
  d["send_errors"] = s.send_errors;
  d["loops"] = s.loops;
  d["gaps_cut"] = s.gaps_cut;
  d["max_late_ns"] = s.max_late_ns;
  d["mean_late_ns"] = s.mean_late_ns;
  d["elapsed_s"] = s.elapsed_s;
  return d;
}

}  // namespace

// Registers the capture classes and functions on m. Each binding's docstring gives its own
// signature line.
void register_capture(py::module_& m) {
  py::class_<PyCapture>(m, "Capture", R"(Records a multicast stream (the sensor's datagrams, or a point stream) into
classic pcap files with nanosecond time stamps, readable by tcpdump and Wireshark.

Capture(bind_addr, group_addr, interface_addr="0.0.0.0", output_path="capture.pcap",
        timestamp_filename=False, duration_per_file=None, size_per_file=None,
        max_total_duration=None, max_total_size=None, max_total_datagrams=None,
        recv_buffer_size=4096)

bind_addr: "a.b.c.d:port" the socket binds to; group_addr: the IPv4 group joined on
interface_addr. output_path must end in ".pcap"; split files are numbered before the
extension (run.000.pcap, ...). Durations in seconds, sizes in bytes (at least 1 MiB):
per-file limits start a new file, total limits end the capture. None means no limit.
Raises ValueError for a configuration that does not validate.)")
      .def(py::init([](std::string bind_addr, std::string group_addr, std::string interface_addr,
                       std::string output_path, bool timestamp_filename, std::optional<std::uint64_t> duration_per_file,
                       std::optional<std::uint64_t> size_per_file, std::optional<std::uint64_t> max_total_duration,
                       std::optional<std::uint64_t> max_total_size, std::optional<std::uint64_t> max_total_datagrams,
                       std::size_t recv_buffer_size) {
             // The Python arguments are mapped onto a CaptureConfig. None leaves a limit unset,
             // and the PyCapture constructor validates the result.
             CaptureConfig c;
             c.multicast = MulticastReceiverConfig::with_interface(std::move(bind_addr), std::move(group_addr),
                                                                   std::move(interface_addr));
             c.output_path = output_path;
             c.timestamp_filename = timestamp_filename;
             c.duration_per_file = duration_per_file;
             c.size_per_file = size_per_file;
             c.max_total_duration = max_total_duration;
             c.max_total_size = max_total_size;
             c.max_total_datagrams = max_total_datagrams;
             c.recv_buffer_size = recv_buffer_size;
             return std::make_unique<PyCapture>(std::move(c));
           }),
           py::arg("bind_addr"), py::arg("group_addr"), py::arg("interface_addr") = "0.0.0.0",
           py::arg("output_path") = "capture.pcap", py::arg("timestamp_filename") = false,
           py::arg("duration_per_file") = py::none(), py::arg("size_per_file") = py::none(),
           py::arg("max_total_duration") = py::none(), py::arg("max_total_size") = py::none(),
           py::arg("max_total_datagrams") = py::none(), py::arg("recv_buffer_size") = 4096)
      .def("start", &PyCapture::start,
           "start() -> None. Creates the first file, joins the group and starts receiving on a thread of its "
           "own. Raises IOError when the file cannot be created or the group cannot be joined, RuntimeError "
           "when already running.")
      .def("stop", &PyCapture::stop,
           "stop() -> None. Ends the capture (harmless when it already ended) and completes the file. Raises "
           "IOError when the capture ended by an error (e.g. a full disk; the file keeps every complete record).")
      .def("status", &PyCapture::status,
           "status() -> dict with running (bool), datagrams, bytes, truncated, sequence_gaps, duplicates, "
           "files (int), current_file (str), end_reason (None while running; \"stopped\", a limit such as "
           "\"duration limit reached\", or the error) and failed (bool).")
      .def("wait", &PyCapture::wait, py::arg("timeout_s"),
           "wait(timeout_s) -> bool. Waits up to timeout_s seconds for the capture to end by itself (a total "
           "limit or an error); True when it has ended.")
      .def(
          "__enter__",
          [](PyCapture& self) -> PyCapture& {
            // Entering a with block starts the capture, and the same object is returned by
            // reference rather than as a copy. __exit__ stops it and returns None, so an exception
            // raised inside the block still propagates.
            self.start();
            return self;
          },
          py::return_value_policy::reference)
      .def("__exit__", [](PyCapture& self, py::args) { self.stop(); });

  // The iterator is the reader itself: __iter__ returns self, and each __next__ reads one datagram
  // on demand.
  py::class_<PyCaptureReader>(m, "CaptureReader", R"(The UDP datagrams of a capture file (pcap or pcapng;
Ethernet with VLAN tags, Linux cooked SLL/SLL2, raw IP or BSD loopback link types).

CaptureReader(path, group=None, port=0)

Iterating yields (time_ns, payload: bytes, (source_ip, source_port), (dest_ip, dest_port))
for every IPv4 UDP datagram sent to `group` ("a.b.c.d", None: any) and `port` (0: any).
Other records are skipped and counted (see counts()). Raises IOError for a file that
cannot be read or is damaged beyond a skippable record, ValueError for a bad group.)")
      .def(py::init<const std::string&, const std::optional<std::string>&, std::uint16_t>(), py::arg("path"),
           py::arg("group") = py::none(), py::arg("port") = 0)
      .def(
          "__iter__", [](PyCaptureReader& self) -> PyCaptureReader& { return self; },
          py::return_value_policy::reference)
      .def("__next__", &PyCaptureReader::next)
      .def("counts", &PyCaptureReader::counts,
           "counts() -> dict of records read, datagrams delivered, not_udp, not_matching, fragments and damaged.")
      .def_property_readonly("link_type", &PyCaptureReader::link_type,
                             "libpcap's name of the link type, e.g. \"EN10MB\".");

  // The iterator is the processor itself. Each __next__ produces one frame, serialised by turn_ as
  // described above.
  py::class_<PyOfflineProcessor>(m, "OfflineProcessor", R"(The sensor client's frames from a capture, without
any socket: the datagrams for the configuration's group and bind port go through the
receiver's batching rules, the DSP, bridge, filters and frame assembler, as fast as the
CPU allows. The same datagrams give the same frames as the live client, every run.

OfflineProcessor(path, config: halvex_api.PeltraConfig)

Iterating yields halvex_api.HalvexFrame objects in order; a frame still being
assembled at the end of the capture is not yielded. Raises IOError for a file that
cannot be read or is damaged, or a configuration that does not validate.)")
      .def(py::init<const std::string&, const peltra::PeltraConfig&>(), py::arg("path"), py::arg("config"))
      .def(
          "__iter__", [](PyOfflineProcessor& self) -> PyOfflineProcessor& { return self; },
          py::return_value_policy::reference)
      .def("__next__", &PyOfflineProcessor::next)
      .def("close", &PyOfflineProcessor::close,
           "close() -> None. Closes the capture file (waiting for a frame being made on another thread); "
           "iterating then ends.")
      .def("counts", &PyOfflineProcessor::counts, "counts() -> dict of the reader's counts (see CaptureReader.counts).")
      .def("receiver_drops", &PyOfflineProcessor::receiver_drops,
           "receiver_drops() -> dict of DSP and heartbeat messages received, dropped (sequence gaps) and duplicated, "
           "and of datagrams that were no sensor packet (unparsed).")
      .def_property_readonly("frames", &PyOfflineProcessor::frames, "Frames yielded so far.")
      .def_property_readonly("capture_seconds", &PyOfflineProcessor::capture_seconds,
                             "Capture time from the first to the latest datagram processed, in seconds.");

  // Useful when a CaptureReader or OfflineProcessor finds nothing: it shows which group and port
  // the capture actually contains.
  m.def("capture_destinations", &capture_destinations, py::arg("path"),
        "capture_destinations(path) -> dict of (destination_ip, destination_port) -> number of UDP datagrams in "
        "the capture. Raises IOError for a file that cannot be read or is damaged.");

  // Binds run_replay with its keyword defaults. The call blocks the calling Python thread until
  // the replay ends or Ctrl-C interrupts it.
  m.def("replay", &run_replay, py::arg("path"), py::arg("destination"), py::arg("interface_addr") = "127.0.0.1",
        py::arg("speed") = 1.0, py::arg("loop") = false, py::arg("group") = py::none(), py::arg("port") = 0,
        py::arg("ttl") = 1, py::arg("max_gap") = 10.0,
        R"(Sends the UDP datagrams of a capture to `destination` ("a.b.c.d:port", multicast or unicast)
from `interface_addr`, at the recorded pace times `speed` (0: as fast as possible), on an
absolute schedule (no drift over long captures); with `loop`, from the start again until
interrupted. `group`/`port` select the recorded datagrams to send (None/0: all). A pause in
the capture longer than `max_gap` seconds is cut to it (with a warning). `speed` is 0 or
from 0.001 to 1000.
Returns a dict: datagrams, bytes, send_errors, loops, gaps_cut, max_late_ns, mean_late_ns, elapsed_s.
Blocks; Ctrl-C stops it and raises KeyboardInterrupt. Raises ValueError for bad options,
IOError for an unreadable capture or a socket that cannot be opened.)");
}

}  // namespace halvex::python::native
