// Live frame sources for the halvex package: SensorStream runs a sensor
// client, PointStream a point-stream client. Both wait for a frame without
// holding the interpreter lock and report the counters the clients keep,
// which halvex_api does not show. A queue depth of 0 hands frames over
// through the latest-frame slot (the newest frame, for a live display); any
// other depth through a frame queue (every frame in order, for recording and
// analysis).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "peltra/client/peltra_client.h"
#include "points/points_client_handle.h"
#include "python/frame.h"
#include "python/gil_release.h"
#include "python/io_error.h"
#include "python/native/endpoint.h"
#include "python/native/registration.h"
#include "udp/config.h"

namespace halvex::python::native {

namespace py = pybind11;

namespace {

// A frame arrives every few tens of milliseconds; polling the slot or queue
// this often adds no visible latency and costs next to nothing.
constexpr auto kPollInterval = std::chrono::microseconds(500);
// Ctrl+C must end a long wait: signals are looked at this often.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(50);
// Longer timeouts are waits without limit (a deadline this far ahead would
// overflow the clock).
constexpr double kLongestTimeout = 1e9;

// Polls `try_take(frame)` until it gives a frame, `alive()` turns false or
// the timeout (seconds; none: no limit) runs out. The interpreter lock is
// held only to look at pending signals.
template <typename TryTake, typename Alive>
py::object wait_for_frame(std::optional<double> timeout, TryTake&& try_take, Alive&& alive) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (timeout && *timeout < kLongestTimeout) {
    deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout));
  }
  HalvexFrameWrapper frame;
  for (;;) {
    bool got = false;
    {
      GilReleased unlocked;
      auto next_signal_check = Clock::now() + kSignalCheckInterval;
      for (;;) {
        got = try_take(frame);
        if (got || !alive()) break;
        const auto now = Clock::now();
        if ((deadline && now >= *deadline) || now >= next_signal_check || interpreter_exiting()) break;
        std::this_thread::sleep_for(kPollInterval);
      }
    }
    if (got) return to_python(std::move(frame));
    if (!alive() || (deadline && Clock::now() >= *deadline)) return py::none();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

void check_timeout(std::optional<double> timeout) {
  if (timeout && !(*timeout >= 0)) {
    throw py::value_error(fmt::format("timeout must be a number of seconds, 0 or more, or None; got {}", *timeout));
  }
}

// What both streams share: the client handle, what it listens on, and the
// rules for threads. One thread at a time waits in next() (others wait for
// their turn without the interpreter lock); close() from any thread ends a
// wait within a poll interval, then stops the client, keeping the last
// counters (Self::snapshot) for stats(). Stopping joins threads, so it runs
// without the interpreter lock. `state_` guards the handle and the counters
// for moments only, and nobody waits for the interpreter lock holding it.
template <typename Handle, typename Self>
class LiveStream {
 public:
  const std::string& where() const { return where_; }
  const py::tuple& endpoint() const { return endpoint_; }

  void close() {
    closing_ = true;
    std::shared_ptr<Handle> handle;
    {
      GilReleased unlocked;
      std::lock_guard turn(turn_);
      {
        std::lock_guard state(state_);
        if (handle_) self().snapshot(*handle_);
        handle = std::move(handle_);
      }
      handle.reset();
    }
  }

  bool running() {
    std::lock_guard state(state_);
    return !closing_ && handle_ && self().handle_running(*handle_);
  }

 protected:
  template <typename TryTake, typename Alive>
  py::object next_frame(std::optional<double> timeout, TryTake&& try_take, Alive&& alive) {
    check_timeout(timeout);
    std::unique_lock<std::mutex> turn(turn_, std::defer_lock);
    {
      GilReleased unlocked;
      turn.lock();
    }
    std::shared_ptr<Handle> handle = current();
    if (closing_ || !handle) return py::none();
    return wait_for_frame(
        timeout, [&](HalvexFrameWrapper& f) { return try_take(*handle, f); },
        [&] { return !closing_ && alive(*handle); });
  }

  // Brings the counters up to date while the client runs; returns the mutex
  // to hold while reading them.
  std::mutex& refresh() {
    std::lock_guard state(state_);
    if (handle_) self().snapshot(*handle_);
    return state_;
  }

  std::shared_ptr<Handle> current() {
    std::lock_guard state(state_);
    return handle_;
  }

  std::shared_ptr<Handle> handle_;
  std::string where_;
  py::tuple endpoint_;  // (group, port, interface)

 private:
  Self& self() { return static_cast<Self&>(*this); }

  std::atomic<bool> closing_{false};
  std::mutex turn_;
  std::mutex state_;
};

// The counters of a frame queue as the streams' stats() give them (zeros for
// the latest-frame slot).
void add_queue_counts(py::dict& d, const std::optional<FrameQueueCounts>& counts) {
  const FrameQueueCounts c = counts.value_or(FrameQueueCounts{});
  d["queue_depth"] = c.depth;
  d["frames_waiting"] = c.waiting;
  d["frames_overflowed"] = c.overflowed;
  d["frames_missing"] = c.index_gaps;
}

class SensorStream : public LiveStream<peltra::PeltraClientHandle, SensorStream> {
 public:
  SensorStream(const peltra::PeltraConfig& config, std::size_t queue_depth) {
    const auto& m = config.receiver.multicast;
    where_ = fmt::format("group {}, bind address {}, interface {}", m.group_addr, m.bind_addr, m.interface_addr);
    std::optional<std::string> error;
    {
      py::gil_scoped_release release;
      auto handle = peltra::PeltraClientHandle::create(config);
      if (!handle.ok()) {
        error = handle.error().message();
      } else if (Status started = (*handle)->start(peltra::FrameHandover{queue_depth}); !started.ok()) {
        error = started.error().message();
      } else {
        handle_ = std::move(handle).value();
      }
    }
    if (error) raise_io_error(fmt::format("cannot receive the sensor stream ({}): {}", where_, *error));
    endpoint_ = endpoint_tuple(m);
  }

  ~SensorStream() { close(); }
  SensorStream(const SensorStream&) = delete;
  SensorStream& operator=(const SensorStream&) = delete;

  py::object next(std::optional<double> timeout) {
    return next_frame(
        timeout, [](peltra::PeltraClientHandle& h, HalvexFrameWrapper& f) { return h.try_update_latest(f); },
        [](peltra::PeltraClientHandle& h) { return h.is_running(); });
  }

  py::dict stats() {
    const std::lock_guard state(refresh());
    py::dict d;
    d["datagrams"] = last_.dsp_received + last_.heartbeat_received + last_.dsp_duplicates + last_.heartbeat_duplicates +
                     last_.unparsed;
    d["lost"] = last_.dsp_dropped + last_.heartbeat_dropped;
    d["duplicated"] = last_.dsp_duplicates + last_.heartbeat_duplicates;
    d["garbage"] = last_.unparsed;
    d["backpressure_dropped"] = last_.backpressure_dropped;
    d["frames_read"] = frames_read_;
    d["frames_replaced"] = frames_replaced_;
    add_queue_counts(d, queue_);
    return d;
  }

  // Stops receiving; frames already queued can still be taken with next().
  void stop() {
    std::shared_ptr<peltra::PeltraClientHandle> handle = current();
    if (!handle) return;
    refresh();  // the receiver's counters, before the stop releases it
    GilReleased unlocked;
    handle->stop();
  }

  static bool handle_running(peltra::PeltraClientHandle& handle) { return handle.is_running(); }
  // The counters stats() reports, kept also once the handle is gone.
  void snapshot(peltra::PeltraClientHandle& handle) {
    // A stopped client keeps no receiver: its counters are those kept at the stop.
    if (auto drops = handle.client().receiver_drops()) last_ = *drops;
    if (const peltra::FrameReader* reader = handle.frame_reader()) {
      frames_read_ = reader->frames_read();
      frames_replaced_ = reader->frames_dropped();
      queue_ = reader->queue_counts();
    }
  }

 private:
  peltra::PeltraReceiverDropsReport last_;
  std::optional<FrameQueueCounts> queue_;
  std::uint64_t frames_read_ = 0;
  std::uint64_t frames_replaced_ = 0;
};

class PointStream : public LiveStream<points::PointsClientHandle, PointStream> {
 public:
  PointStream(const std::string& bind_addr, const std::string& group_addr, const std::string& interface_addr,
              bool filter_points, bool disable_spn, std::size_t queue_depth) {
    where_ = fmt::format("group {}, bind address {}, interface {}", group_addr, bind_addr, interface_addr);
    const MulticastReceiverConfig multicast =
        MulticastReceiverConfig::with_interface(bind_addr, group_addr, interface_addr);
    const UdpReceiverConfig config = multicast;
    points::PointsClientOptions options;
    options.filter_points = filter_points;
    options.disable_spn = disable_spn;
    options.frame_queue_depth = queue_depth;
    auto handle = [&] {
      py::gil_scoped_release release;
      return points::PointsClientHandle::create(config, options);
    }();
    if (!handle) {
      // The bare reason, without the step that failed.
      const Error& error = handle.error().cause() != nullptr ? *handle.error().cause() : handle.error();
      raise_io_error(fmt::format("cannot receive the point stream ({}): {}", where_, error.chain()));
    }
    handle_ = std::move(handle).value();
    endpoint_ = endpoint_tuple(multicast);
  }

  ~PointStream() { close(); }
  PointStream(const PointStream&) = delete;
  PointStream& operator=(const PointStream&) = delete;

  py::object next(std::optional<double> timeout) {
    return next_frame(
        timeout, [](points::PointsClientHandle& h, HalvexFrameWrapper& f) { return h.client().try_update_latest(f); },
        [](points::PointsClientHandle&) { return true; });
  }

  py::dict stats() {
    const std::lock_guard state(refresh());
    py::dict d;
    d["datagrams"] = groups_processed_ + groups_dropped_;
    d["groups_dropped"] = groups_dropped_;
    d["frames_read"] = frames_read_;
    d["frames_replaced"] = frames_replaced_;
    add_queue_counts(d, queue_);
    return d;
  }

  static bool handle_running(points::PointsClientHandle&) { return true; }
  // The counters stats() reports, kept also once the handle is gone.
  void snapshot(points::PointsClientHandle& handle) {
    const points::PointsClient& client = handle.client();
    groups_processed_ = client.groups_processed();
    groups_dropped_ = client.groups_dropped();
    frames_read_ = client.frames_read();
    frames_replaced_ = client.frames_dropped();
    queue_ = client.queue_counts();
  }

 private:
  std::optional<FrameQueueCounts> queue_;
  std::uint64_t groups_processed_ = 0;
  std::uint64_t groups_dropped_ = 0;
  std::uint64_t frames_read_ = 0;
  std::uint64_t frames_replaced_ = 0;
};

const char* const kNextDoc =
    "Wait up to `timeout` seconds (None: without limit) for the next frame, without holding the interpreter\n"
    "lock; None on timeout or once the stream has ended.";

const char* const kSensorStreamDoc =
    "A running sensor client (raw sensor stream to frames). queue_depth 0 hands over the newest frame only;\n"
    "any other depth keeps every frame in order in a queue of that many frames, dropping (and counting) the\n"
    "oldest when full.";
const char* const kPointStreamDoc = "A running point-stream client. queue_depth as for SensorStream.";

}  // namespace

void register_live_streams(py::module_& m) {
  m.attr("DEFAULT_FRAME_QUEUE_DEPTH") = kDefaultFrameQueueDepth;
  py::class_<SensorStream>(m, "SensorStream", kSensorStreamDoc)
      .def(py::init<const peltra::PeltraConfig&, std::size_t>(), py::arg("config"), py::arg("queue_depth") = 0)
      .def("next", &SensorStream::next, py::arg("timeout") = py::none(), kNextDoc)
      .def("stats", &SensorStream::stats, "The receiver's and the frame hand-over's counters.")
      .def("stop", &SensorStream::stop, "Stop receiving; frames already queued can still be taken with next().")
      .def_property_readonly("running", &SensorStream::running)
      .def_property_readonly("where", &SensorStream::where, "What the stream listens on.")
      .def_property_readonly("endpoint", &SensorStream::endpoint, "(group, port, interface) the stream listens on.")
      .def("close", &SensorStream::close, "Stop the client and close its socket; safe to call again.");
  py::class_<PointStream>(m, "PointStream", kPointStreamDoc)
      .def(py::init<const std::string&, const std::string&, const std::string&, bool, bool, std::size_t>(),
           py::arg("bind_addr"), py::arg("group_addr"), py::arg("interface_addr"), py::arg("filter_points") = true,
           py::arg("disable_spn") = false, py::arg("queue_depth") = 0)
      .def("next", &PointStream::next, py::arg("timeout") = py::none(), kNextDoc)
      .def("stats", &PointStream::stats, "The client's group and frame counters.")
      .def_property_readonly("running", &PointStream::running)
      .def_property_readonly("where", &PointStream::where, "What the stream listens on.")
      .def_property_readonly("endpoint", &PointStream::endpoint, "(group, port, interface) the stream listens on.")
      .def("close", &PointStream::close, "Stop the client and close its socket; safe to call again.");
}

}  // namespace halvex::python::native
