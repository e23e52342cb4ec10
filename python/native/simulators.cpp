// The two simulators for the halvex command: the sensor's raw stream
// (SimulatorStreamer) and a point stream (sim::run_point_simulator), run on a
// thread of their own while the caller waits without the interpreter lock.
// Ctrl+C ends a run like its frame or time limit: the counters come back.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "python/gil_release.h"
#include "python/io_error.h"
#include "python/native/registration.h"
#include "sim/point_simulator.h"
#include "sim/scene.h"
#include "sim/sensor_simulator.h"
#include "sim/simulator_streamer.h"

namespace halvex::python::native {

namespace py = pybind11;

namespace {

constexpr auto kSignalCheckInterval = std::chrono::milliseconds(50);

void check_probability(const char* name, double p) {
  if (!(p >= 0.0 && p <= 1.0))
    throw py::value_error(fmt::format("{} must be a probability in [0, 1], got {}", name, p));
}

// Runs `body(stop)` on a new thread until it returns. Meanwhile looks at
// signals and at the time limit (seconds, 0: none); either sets `stop`.
// Returns whether Ctrl+C ended the run.
bool run_stoppable(const std::function<void(const std::atomic<bool>&)>& body, double duration_s) {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  bool interrupted = false;
  const auto start = std::chrono::steady_clock::now();
  JoiningThread worker(
      [&] {
        body(stop);
        done = true;
      },
      [&] { stop = true; });
  while (!done) {
    {
      GilReleased unlocked;
      std::this_thread::sleep_for(kSignalCheckInterval);
      if (interpreter_exiting()) worker.join();
    }
    if (duration_s > 0 && std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(duration_s)) {
      stop = true;
    }
    if (!stop && PyErr_CheckSignals() != 0) {
      stop = true;
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        interrupted = true;
      } else {
        py::error_already_set error;
        {
          GilReleased unlocked;
          worker.join();
        }
        throw error;
      }
    }
  }
  GilReleased unlocked;
  worker.join();
  return interrupted;
}

py::dict simulate_sensor(const std::string& group, std::uint16_t port, const std::string& interface, double speed,
                         std::uint16_t ramps_per_frame, std::uint64_t frames, double duration, double loss,
                         double duplicates, double garbage, double noise, std::uint32_t seed) {
  check_probability("loss", loss);
  check_probability("duplicates", duplicates);
  check_probability("garbage", garbage);
  check_probability("noise", noise);
  if (ramps_per_frame < 2 || ramps_per_frame % 2 != 0) {
    throw py::value_error(fmt::format("ramps per frame must be even and at least 2, got {}", ramps_per_frame));
  }
  if (speed < 0) throw py::value_error(fmt::format("speed must not be negative, got {}", speed));
  sim::StreamOptions stream;
  stream.destination = fmt::format("{}:{}", group, port);
  stream.interface_addr = interface;
  stream.speed = speed;
  stream.frames = frames;
  stream.duration_s = duration;
  stream.loss_probability = loss;
  stream.duplicate_probability = duplicates;
  stream.garbage_probability = garbage;
  stream.seed = seed;
  sim::SensorSimulatorConfig sensor;
  sensor.ramps_per_frame = ramps_per_frame;
  sensor.noise_point_probability = noise;
  sensor.seed = seed;
  sensor.start_time_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto streamer = sim::SimulatorStreamer::open(stream);
  if (!streamer)
    raise_io_error(
        fmt::format("cannot send to {} via {}: {}", stream.destination, interface, streamer.error().chain()));
  sim::SensorSimulator simulator(sim::Scene::demo(), sensor);
  sim::StreamStats stats;
  const bool interrupted =
      run_stoppable([&](const std::atomic<bool>& stop) { stats = streamer->run(simulator, &stop); }, 0);
  py::dict d;
  d["datagrams_sent"] = stats.datagrams_sent;
  d["dsp_sent"] = stats.dsp_sent;
  d["heartbeats_sent"] = stats.health_sent;
  d["lost"] = stats.lost;
  d["duplicated"] = stats.duplicated;
  d["garbage"] = stats.garbage_sent;
  d["send_errors"] = stats.send_errors;
  d["frames"] = stats.frames;
  d["bytes"] = stats.bytes;
  d["seconds"] = stats.elapsed_s;
  d["interrupted"] = interrupted;
  return d;
}

py::dict simulate_points(const std::string& group, std::uint16_t port, const std::string& interface, double rate,
                         std::uint64_t frames, double duration, std::uint32_t groups_per_frame, double loss,
                         double noise, float range, std::uint32_t seed) {
  check_probability("loss", loss);
  check_probability("noise", noise);
  if (groups_per_frame < 2 || groups_per_frame % 2 != 0) {
    throw py::value_error(fmt::format("groups per frame must be even and at least 2, got {}", groups_per_frame));
  }
  if (!(rate > 0)) throw py::value_error(fmt::format("rate must be positive, got {}", rate));
  if (!(range > 0)) throw py::value_error(fmt::format("range must be positive, got {}", range));
  const std::string destination = fmt::format("{}:{}", group, port);
  auto sender = UdpSender::create_via(interface, destination, 1);
  if (!sender)
    raise_io_error(fmt::format("cannot send to {} via {}: {}", destination, interface, sender.error().chain()));
  sim::PointSimulatorConfig scene;
  scene.groups_per_column = 2;
  scene.columns_per_frame = groups_per_frame / 2;
  scene.wall_range = range;
  scene.loss = loss;
  scene.noise = noise;
  scene.seed = seed;
  sim::PointGroupGenerator generator(scene);
  sim::PointSimulatorRun run;
  run.groups_per_second = rate;
  run.frames = frames;
  sim::PointSimulatorStats stats;
  const auto start = std::chrono::steady_clock::now();
  const bool interrupted = run_stoppable(
      [&](const std::atomic<bool>& stop) { stats = sim::run_point_simulator(generator, *sender, run, stop); },
      duration);
  py::dict d;
  d["groups_sent"] = stats.groups_sent;
  d["lost"] = stats.groups_lost;
  d["send_errors"] = stats.send_errors;
  d["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  d["interrupted"] = interrupted;
  return d;
}

}  // namespace

void register_simulators(py::module_& m) {
  m.def("simulate_sensor", &simulate_sensor, py::arg("group") = "224.0.0.0", py::arg("port") = 5678,
        py::arg("interface") = "127.0.0.1", py::arg("speed") = 1.0, py::arg("ramps_per_frame") = 6144,
        py::arg("frames") = 0, py::arg("duration") = 0.0, py::arg("loss") = 0.0, py::arg("duplicates") = 0.0,
        py::arg("garbage") = 0.0, py::arg("noise") = 0.0, py::arg("seed") = 1,
        "Stream the simulated sensor's raw datagrams until the frame or time limit (0: none) or Ctrl+C; "
        "returns the counters.");
  m.def("simulate_points", &simulate_points, py::arg("group") = "224.0.0.1", py::arg("port") = 5678,
        py::arg("interface") = "127.0.0.1", py::arg("rate") = 7813.0, py::arg("frames") = 0, py::arg("duration") = 0.0,
        py::arg("groups_per_frame") = 90, py::arg("loss") = 0.0, py::arg("noise") = 0.0, py::arg("range") = 10.0f,
        py::arg("seed") = 1,
        "Stream a point stream (a curved wall) until the frame or time limit (0: none) or Ctrl+C; returns the "
        "counters.");
}

}  // namespace halvex::python::native
