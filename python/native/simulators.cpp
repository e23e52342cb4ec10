// The two simulators for the halvex command: the sensor's raw stream
// (SimulatorStreamer) and a point stream (sim::run_point_simulator), run on a
// thread of their own while the caller waits without the interpreter lock.
// Ctrl+C ends a run like its frame or time limit: the counters come back.
// The sensor may drive through the scene, writing the ground truth of every
// frame to a file of JSON lines (sim/truth_file.h).
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/units.h"
#include "python/gil_release.h"
#include "python/io_error.h"
#include "python/native/registration.h"
#include "sim/point_simulator.h"
#include "sim/route.h"
#include "sim/scene.h"
#include "sim/sensor_simulator.h"
#include "sim/simulator_streamer.h"
#include "sim/truth_file.h"

namespace halvex::python::native {

namespace py = pybind11;

namespace {

// How often the waiting thread wakes to look at signals, the time limit and interpreter shutdown.
// A Ctrl+C or an expired limit is therefore noticed up to about 50 ms late.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(50);
// Step of the rig threads' wait for their phase. A sensor starts up to about one step after its
// phase, and a stop during the wait is seen within one step.
constexpr auto kPhaseWaitStep = std::chrono::milliseconds(5);

// Written as a negated range test so that NaN fails too, since every comparison with NaN is false.
// For example, 0.0 and 1.0 pass, while -0.1, 1.5 and NaN throw ValueError.
void check_probability(const char* name, double p) {
  if (!(p >= 0.0 && p <= 1.0))
    throw py::value_error(fmt::format("{} must be a probability in [0, 1], got {}", name, p));
}

// Rejects NaN and both infinities with a ValueError naming the argument.
void check_finite(const char* name, double value) {
  if (!std::isfinite(value)) throw py::value_error(fmt::format("{} must be a finite number, got {}", name, value));
}

// Every component is checked under the vector's own name, so an error says "ego velocity" rather
// than which axis was bad.
sim::Vec3 vector_argument(const char* name, const std::array<double, 3>& v) {
  for (const double c : v) check_finite(name, c);
  return {v[0], v[1], v[2]};
}

// Runs `body(stop)` on a new thread until it returns. Meanwhile looks at
// signals and at the time limit (seconds, 0: none); either sets `stop`, and
// so may the body itself. Returns whether Ctrl+C ended the run.
bool run_stoppable(const std::function<void(std::atomic<bool>&)>& body, double duration_s) {
  // `stop` is shared with the body and may be set from three places: this loop, the body, or the
  // second callable given to the worker. `done` is set only by the worker thread, after the body
  // has returned.
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  // Set only when the pending exception was KeyboardInterrupt. This is what lets the caller tell a
  // Ctrl+C apart from a frame or time limit.
  bool interrupted = false;
  const auto start = std::chrono::steady_clock::now();
  // The lambdas capture these locals by reference. Every path out of this function therefore joins
  // the worker before they go out of scope.
  JoiningThread worker(
      [&] {
        body(stop);
        done = true;
      },
      [&] { stop = true; });
  // Loops until the body has returned, whatever set `stop`. Counters are read only after the body
  // is finished with them.
  while (!done) {
    {
      // The interpreter lock is dropped only while sleeping, so other Python threads run. It is
      // held again for the signal check below, which needs it.
      GilReleased unlocked;
      std::this_thread::sleep_for(kSignalCheckInterval);
      // During interpreter shutdown this waits for the worker here, still without the lock. Once
      // the body has returned, `done` is true and the loop ends.
      if (interpreter_exiting()) worker.join();
    }
    // A duration of 0 means no limit. With duration 1.0 the stop is set on the first wake-up at
    // least 1 s after start, so up to one check interval late.
    if (duration_s > 0 && std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(duration_s)) {
      stop = true;
    }
    // Signals are only looked at until something has asked for a stop. Any that arrive later stay
    // pending for the interpreter after this returns.
    if (!stop && PyErr_CheckSignals() != 0) {
      stop = true;
      // Ctrl+C is swallowed so the run ends like a limit and the counters still come back. Only
      // the `interrupted` flag records it.
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        interrupted = true;
      } else {
        // Any other exception raised by a signal handler is captured first. The worker is then
        // joined without the lock before rethrowing, so the thread never outlives the locals it
        // uses.
        py::error_already_set error;
        {
          GilReleased unlocked;
          worker.join();
        }
        throw error;
      }
    }
  }
  // Final join after `done`, with the lock released so the worker's last steps do not wait on the
  // interpreter.
  GilReleased unlocked;
  worker.join();
  return interrupted;
}

// Each argument is named in its own error message. The first one out of [0, 1] is the one
// reported.
void check_probabilities(double loss, double duplicates, double garbage, double noise) {
  check_probability("loss", loss);
  check_probability("duplicates", duplicates);
  check_probability("garbage", garbage);
  check_probability("noise", noise);
}

// How one simulated sensor's datagrams are paced, spoilt and sent.
sim::StreamOptions stream_options(const std::string& group, std::uint16_t port, const std::string& interface,
                                  double speed, std::uint64_t frames, double duration, double loss, double duplicates,
                                  double garbage, std::uint32_t seed) {
  sim::StreamOptions stream;
  stream.destination = fmt::format("{}:{}", group, port);
  stream.interface_addr = interface;
  stream.speed = speed;
  stream.frames = frames;
  stream.duration_s = duration;
  stream.loss_probability = loss;
  stream.duplicate_probability = duplicates;
  stream.garbage_probability = garbage;
  // The same seed drives the streamer's loss, duplicate and garbage choices. The rig passes seed +
  // i so that its sensors differ.
  stream.seed = seed;
  return stream;
}

// The motion a scene is driven with, from the ego-motion options or the
// scene's own route, and the seconds after which it starts over (0: never).
std::pair<sim::SensorMotion, double> drive_motion(const std::string& scene, const std::array<double, 3>& ego_velocity,
                                                  const std::array<double, 3>& ego_acceleration, double yaw_rate,
                                                  const std::optional<double>& loop) {
  // The motion is first built from the ego options, each one checked for finite values.
  sim::SensorMotion motion;
  motion.velocity = vector_argument("ego velocity", ego_velocity);
  motion.acceleration = vector_argument("ego acceleration", ego_acceleration);
  check_finite("yaw rate", yaw_rate);
  motion.yaw_rate = yaw_rate;
  // A scene with a route of its own replaces the options entirely. The options must then be left
  // still, or the call fails rather than silently ignoring them.
  if (std::optional<sim::SensorMotion> own = sim::own_motion(scene)) {
    if (!motion.still())
      throw py::value_error(fmt::format(
          "the scene \"{}\" drives itself: the ego velocity, acceleration and yaw rate are not for it", scene));
    motion = std::move(*own);
  }
  // By default a route is driven to its end before it starts over; other
  // motions go on for ever.
  const double restart = loop.value_or(motion.duration_s());
  // An explicit loop of inf or NaN is refused here. A loop of 0 yields restart 0, which the
  // callers treat as never starting over.
  check_finite("loop", restart);
  if (restart < 0) throw py::value_error(fmt::format("loop must not be negative, got {}", restart));
  return {std::move(motion), restart};
}

py::dict simulate_sensor(const std::string& group, std::uint16_t port, const std::string& interface, double speed,
                         std::uint16_t ramps_per_frame, std::uint64_t frames, double duration, double loss,
                         double duplicates, double garbage, double noise, std::uint32_t seed, const std::string& scene,
                         const std::array<double, 3>& ego_velocity, const std::array<double, 3>& ego_acceleration,
                         double yaw_rate, double velocity_noise, const std::optional<double>& loop,
                         const std::optional<std::string>& truth, bool truth_points) {
  // Every argument is validated before any socket or file is opened. A bad value therefore leaves
  // nothing behind.
  check_probabilities(loss, duplicates, garbage, noise);
  // Each frame needs an even number of ramps, at least two. For example, 6144 passes, while 0, 1
  // and 3 throw.
  if (ramps_per_frame < 2 || ramps_per_frame % 2 != 0) {
    throw py::value_error(fmt::format("ramps per frame must be even and at least 2, got {}", ramps_per_frame));
  }
  // A speed of 0 is accepted here; what it means for pacing is left to the streamer.
  if (speed < 0) throw py::value_error(fmt::format("speed must not be negative, got {}", speed));
  check_finite("velocity noise", velocity_noise);
  if (velocity_noise < 0)
    throw py::value_error(fmt::format("velocity noise must not be negative, got {}", velocity_noise));
  auto [motion, restart] = drive_motion(scene, ego_velocity, ego_acceleration, yaw_rate, loop);
  // The restart time in seconds becomes a frame count for this frame length. With restart 0,
  // `restart_frames` keeps its default.
  if (restart > 0) motion.restart_frames = sim::frames_in(restart, ramps_per_frame);
  // The scene is built for the forward (x) ego speed. Only then can an unknown scene name be
  // reported as a ValueError.
  Result<sim::Scene> world = sim::Scene::named(scene, motion.velocity.x);
  if (!world) throw py::value_error(world.error().chain());
  const sim::StreamOptions stream =
      stream_options(group, port, interface, speed, frames, duration, loss, duplicates, garbage, seed);
  sim::SensorSimulatorConfig sensor;
  sensor.ramps_per_frame = ramps_per_frame;
  sensor.noise_point_probability = noise;
  sensor.seed = seed;
  sensor.motion = motion;
  sensor.velocity_noise_mps = velocity_noise;
  // Wall-clock nanoseconds since the epoch at the moment of the call, used as the timestamp of the
  // stream's start.
  sensor.start_time_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The destination is opened before the truth file is created. A bad group or interface therefore
  // fails before any file exists.
  auto streamer = sim::SimulatorStreamer::open(stream);
  if (!streamer)
    raise_io_error(
        fmt::format("cannot send to {} via {}: {}", stream.destination, interface, streamer.error().chain()));
  std::optional<sim::TruthFile> truth_file;
  if (truth) {
    auto created = sim::TruthFile::create(*truth, truth_points);
    if (!created) raise_io_error(created.error().chain());
    truth_file.emplace(std::move(created).value());
  }
  // `world` is moved into the simulator and is not used after this line.
  sim::SensorSimulator simulator(std::move(world).value(), sensor);
  sim::StreamStats stats;
  // Written only by the truth callback on the worker thread. It is read only after `run_stoppable`
  // has joined that thread.
  std::optional<Error> truth_error;
  const bool interrupted = run_stoppable(
      [&](std::atomic<bool>& stop) {
        if (truth_file) {
          // A truth file that cannot be written ends the run: its frames would go unscored.
          simulator.record_truth([&](const sim::FrameTruth& frame) {
            // After the first failed write, later frames are dropped, so the first error is the
            // one reported.
            if (truth_error) return;
            if (Status written = truth_file->write(frame); !written) {
              truth_error = std::move(written).error();
              stop = true;
            }
          });
        }
        // The frame and time limits come from `stream`, so the streamer enforces them itself. That
        // is why the time limit passed below is 0.
        stats = streamer->run(simulator, &stop);
      },
      0);
  // The file is committed only if every write succeeded. A commit failure is then reported like a
  // write failure.
  if (truth_file && !truth_error) {
    if (Status committed = truth_file->commit(); !committed) truth_error = std::move(committed).error();
  }
  // A truth error raises an I/O error instead of returning the counters, even though the stream
  // itself ran.
  if (truth_error) raise_io_error(truth_error->chain());
  py::dict d;
  d["datagrams_sent"] = stats.datagrams_sent;
  d["dsp_sent"] = stats.dsp_sent;
  // The streamer's health datagrams are reported under the key "heartbeats_sent".
  d["heartbeats_sent"] = stats.health_sent;
  d["lost"] = stats.lost;
  d["duplicated"] = stats.duplicated;
  d["garbage"] = stats.garbage_sent;
  d["send_errors"] = stats.send_errors;
  d["frames"] = stats.frames;
  d["bytes"] = stats.bytes;
  d["seconds"] = stats.elapsed_s;
  d["interrupted"] = interrupted;
  // 0 when no truth file was asked for.
  d["truth_frames"] = truth_file ? truth_file->frames_written() : 0;
  return d;
}

// Several sensors of one vehicle, each streaming to its own group and port
// from its own thread, on clocks off by their offsets, their frames starting
// spread over one frame (each thread waits for its sensor's phase).
py::dict simulate_rig(const std::vector<std::string>& names, const std::vector<std::string>& groups,
                      const std::vector<std::uint16_t>& ports,
                      const std::vector<std::pair<std::array<double, 3>, std::array<double, 4>>>& mounts,
                      const std::vector<std::uint16_t>& ramps_per_frame,
                      const std::vector<std::int64_t>& clock_offsets_ns, const std::string& interface, double speed,
                      std::uint64_t frames, double duration, double loss, double duplicates, double garbage,
                      double noise, std::uint32_t seed, const std::string& scene,
                      const std::array<double, 3>& ego_velocity, const std::array<double, 3>& ego_acceleration,
                      double yaw_rate, double velocity_noise, const std::optional<double>& loop,
                      const std::optional<std::string>& truth, bool truth_points) {
  // All per-sensor lists are parallel: entry i of each belongs to names[i].
  const std::size_t n = names.size();
  if (n == 0) throw py::value_error("a rig needs at least one sensor");
  // For example, 3 names with 2 ports fails with "every list of sensor values needs 3 entries, got
  // 2".
  for (const std::size_t size :
       {groups.size(), ports.size(), mounts.size(), ramps_per_frame.size(), clock_offsets_ns.size()}) {
    if (size != n) throw py::value_error(fmt::format("every list of sensor values needs {} entries, got {}", n, size));
  }
  check_probabilities(loss, duplicates, garbage, noise);
  if (speed < 0) throw py::value_error(fmt::format("speed must not be negative, got {}", speed));
  check_finite("velocity noise", velocity_noise);
  if (velocity_noise < 0)
    throw py::value_error(fmt::format("velocity noise must not be negative, got {}", velocity_noise));
  // One motion and one restart time shared by all sensors. Each sensor gets its own copy below,
  // with its own restart frame count.
  const auto [motion, restart] = drive_motion(scene, ego_velocity, ego_acceleration, yaw_rate, loop);
  Result<sim::Scene> world = sim::Scene::named(scene, motion.velocity.x);
  if (!world) throw py::value_error(world.error().chain());
  // One wall-clock instant for the whole rig, so every sensor's start time is measured from the
  // same base.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());

  std::vector<sim::SimulatorStreamer> streamers;
  // Held by pointer, so each simulator stays at one address however the vector grows.
  std::vector<std::unique_ptr<sim::SensorSimulator>> simulators;
  std::vector<double> phases_s;
  for (std::size_t i = 0; i < n; ++i) {
    if (ramps_per_frame[i] < 2 || ramps_per_frame[i] % 2 != 0)
      throw py::value_error(fmt::format("sensor \"{}\": ramps per frame must be even and at least 2, got {}", names[i],
                                        ramps_per_frame[i]));
    const auto& [translation, q] = mounts[i];
    for (const double c : {translation[0], translation[1], translation[2], q[0], q[1], q[2], q[3]})
      check_finite(fmt::format("sensor \"{}\"'s pose", names[i]).c_str(), c);
    // Only an exactly zero quaternion is refused here. Any other is handed to
    // Rotation::from_quaternion as given.
    if (q[0] == 0 && q[1] == 0 && q[2] == 0 && q[3] == 0)
      throw py::value_error(fmt::format("sensor \"{}\": the quaternion is zero", names[i]));
    const sim::StreamOptions stream = stream_options(groups[i], ports[i], interface, speed, frames, duration, loss,
                                                     duplicates, garbage, seed + static_cast<std::uint32_t>(i));
    auto streamer = sim::SimulatorStreamer::open(stream);
    if (!streamer)
      raise_io_error(fmt::format("sensor \"{}\": cannot send to {} via {}: {}", names[i], stream.destination, interface,
                                 streamer.error().chain()));
    // Streamers are opened sensor by sensor. A later sensor's bad argument or unreachable
    // destination throws after earlier ones were opened.
    streamers.push_back(std::move(streamer).value());
    const double frame_s = static_cast<double>(ramps_per_frame[i]) * static_cast<double>(kRampPeriodNs) * 1e-9;
    // Sensor i starts i/n of its own frame late. With n = 3, the phases are 0, 1/3 and 2/3 of
    // frame_s.
    const double phase_s = frame_s * static_cast<double>(i) / static_cast<double>(n);
    phases_s.push_back(phase_s);
    sim::SensorSimulatorConfig sensor;
    sensor.name = names[i];
    sensor.ramps_per_frame = ramps_per_frame[i];
    sensor.noise_point_probability = noise;
    // Matches the stream's seed + i, so each sensor's noise and drive differ from the others'.
    sensor.seed = seed + static_cast<std::uint32_t>(i);
    sensor.motion = motion;
    if (restart > 0) sensor.motion.restart_frames = sim::frames_in(restart, ramps_per_frame[i]);
    sensor.velocity_noise_mps = velocity_noise;
    sensor.mount = {{translation[0], translation[1], translation[2]},
                    sim::Rotation::from_quaternion(q[0], q[1], q[2], q[3])};
    sensor.clock_offset_ns = clock_offsets_ns[i];
    // The drive and the timestamps both begin at the sensor's phase. Sensors therefore see the
    // scene at staggered moments, as their frames are staggered.
    sensor.drive_start_s = phase_s;
    // Phase in seconds rounded to whole nanoseconds and added to the shared base.
    sensor.start_time_ns = now + static_cast<std::uint64_t>(std::llround(phase_s * 1e9));
    simulators.push_back(std::make_unique<sim::SensorSimulator>(*world, sensor));
  }
  std::optional<sim::TruthFile> truth_file;
  if (truth) {
    auto created = sim::TruthFile::create(*truth, truth_points);
    if (!created) raise_io_error(created.error().chain());
    truth_file.emplace(std::move(created).value());
  }
  std::vector<sim::StreamStats> stats(n);
  // Serialises the sensor threads' writes to the single truth file and their access to
  // `truth_error`.
  std::mutex truth_mutex;
  std::optional<Error> truth_error;
  const bool interrupted = run_stoppable(
      [&](std::atomic<bool>& stop) {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < n; ++i) {
          if (truth_file) {
            // A truth file that cannot be written ends the run: its frames would go unscored.
            simulators[i]->record_truth([&](const sim::FrameTruth& frame) {
              const std::lock_guard lock(truth_mutex);
              if (truth_error) return;
              if (Status written = truth_file->write(frame); !written) {
                truth_error = std::move(written).error();
                stop = true;
              }
            });
          }
          // `i` is captured by value; everything else by reference. That is valid because all
          // threads are joined below before this body returns.
          threads.emplace_back([&, i] {
            // The phase is waited out in real time scaled by speed. At speed 2, a 10 ms phase
            // waits 5 ms; at speed 0 there is no wait.
            const auto start = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(speed > 0 ? phases_s[i] / speed : 0.0));
            while (!stop && std::chrono::steady_clock::now() < start) std::this_thread::sleep_for(kPhaseWaitStep);
            // Each thread writes only its own `stats[i]`, so the counters need no lock.
            if (!stop) stats[i] = streamers[i].run(*simulators[i], &stop);
          });
        }
        // The body returns only after every sensor thread has ended, so `done` implies all
        // counters are final.
        for (std::thread& thread : threads) thread.join();
      },
      0);
  if (truth_file && !truth_error) {
    if (Status committed = truth_file->commit(); !committed) truth_error = std::move(committed).error();
  }
  if (truth_error) raise_io_error(truth_error->chain());
  py::dict d;
  sim::StreamStats total;
  py::list per_sensor;
  for (const sim::StreamStats& s : stats) {
    total.datagrams_sent += s.datagrams_sent;
    total.dsp_sent += s.dsp_sent;
    total.health_sent += s.health_sent;
    total.lost += s.lost;
    total.duplicated += s.duplicated;
    total.garbage_sent += s.garbage_sent;
    total.send_errors += s.send_errors;
    total.frames += s.frames;
    total.bytes += s.bytes;
    // Sensors run side by side, so the run's duration is the longest of theirs, not their sum.
    total.elapsed_s = std::max(total.elapsed_s, s.elapsed_s);
    // Frame counts listed in the order of `names`.
    per_sensor.append(s.frames);
  }
  d["datagrams_sent"] = total.datagrams_sent;
  d["dsp_sent"] = total.dsp_sent;
  d["heartbeats_sent"] = total.health_sent;
  d["lost"] = total.lost;
  d["duplicated"] = total.duplicated;
  d["garbage"] = total.garbage_sent;
  d["send_errors"] = total.send_errors;
  d["frames"] = total.frames;
  d["sensor_frames"] = per_sensor;
  d["bytes"] = total.bytes;
  d["seconds"] = total.elapsed_s;
  d["interrupted"] = interrupted;
  d["truth_frames"] = truth_file ? truth_file->frames_written() : 0;
  return d;
}

py::dict simulate_points(const std::string& group, std::uint16_t port, const std::string& interface, double rate,
                         std::uint64_t frames, double duration, std::uint32_t groups_per_frame, double loss,
                         double noise, float range, std::uint32_t seed) {
  check_probability("loss", loss);
  check_probability("noise", noise);
  // Groups are emitted in pairs per column. For example, 90 gives 45 columns of 2 groups each.
  if (groups_per_frame < 2 || groups_per_frame % 2 != 0) {
    throw py::value_error(fmt::format("groups per frame must be even and at least 2, got {}", groups_per_frame));
  }
  // Written as negated tests so that 0 and NaN are both refused.
  if (!(rate > 0)) throw py::value_error(fmt::format("rate must be positive, got {}", rate));
  if (!(range > 0)) throw py::value_error(fmt::format("range must be positive, got {}", range));
  const std::string destination = fmt::format("{}:{}", group, port);
  auto sender = UdpSender::create_via(interface, destination, 1);
  if (!sender)
    raise_io_error(fmt::format("cannot send to {} via {}: {}", destination, interface, sender.error().chain()));
  sim::PointSimulatorConfig scene;
  scene.groups_per_column = 2;
  // Relies on the even count checked above. An odd count would otherwise lose its last group.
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
  // Unlike the sensor runs, the time limit is enforced here by `run_stoppable`'s loop. The frame
  // limit travels in `run`.
  const bool interrupted = run_stoppable(
      [&](const std::atomic<bool>& stop) { stats = sim::run_point_simulator(generator, *sender, run, stop); },
      duration);
  py::dict d;
  d["groups_sent"] = stats.groups_sent;
  d["lost"] = stats.groups_lost;
  d["send_errors"] = stats.send_errors;
  // Measured around the whole run, including thread start and the final join, rather than taken
  // from the simulator's counters.
  d["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  d["interrupted"] = interrupted;
  return d;
}

}  // namespace

void register_simulators(py::module_& m) {
  m.def("simulate_sensor", &simulate_sensor, py::arg("group") = "224.0.0.0", py::arg("port") = 5678,
        py::arg("interface") = "127.0.0.1", py::arg("speed") = 1.0, py::arg("ramps_per_frame") = 6144,
        py::arg("frames") = 0, py::arg("duration") = 0.0, py::arg("loss") = 0.0, py::arg("duplicates") = 0.0,
        py::arg("garbage") = 0.0, py::arg("noise") = 0.0, py::arg("seed") = 1, py::arg("scene") = "corridor",
        py::arg("ego_velocity") = std::array<double, 3>{0, 0, 0},
        py::arg("ego_acceleration") = std::array<double, 3>{0, 0, 0}, py::arg("yaw_rate") = 0.0,
        py::arg("velocity_noise") = 0.0, py::arg("loop") = py::none(), py::arg("truth") = py::none(),
        py::arg("truth_points") = false,
        "Stream the simulated sensor's raw datagrams until the frame or time limit (0: none) or Ctrl+C; "
        "returns the counters. The sensor drives through the scene (corridor, street, street-lorry) at "
        "ego_velocity (m/s, its own axes) with ego_acceleration and yaw_rate, or the route scene drives "
        "itself; the drive starts over every loop seconds (0: never; default: at the route's end, else "
        "never); truth names a file for the ground truth (JSON lines, per ray with truth_points).");
  m.def("simulate_rig", &simulate_rig, py::arg("names"), py::arg("groups"), py::arg("ports"), py::arg("mounts"),
        py::arg("ramps_per_frame"), py::arg("clock_offsets_ns"), py::arg("interface") = "127.0.0.1",
        py::arg("speed") = 1.0, py::arg("frames") = 0, py::arg("duration") = 0.0, py::arg("loss") = 0.0,
        py::arg("duplicates") = 0.0, py::arg("garbage") = 0.0, py::arg("noise") = 0.0, py::arg("seed") = 1,
        py::arg("scene") = "corridor", py::arg("ego_velocity") = std::array<double, 3>{0, 0, 0},
        py::arg("ego_acceleration") = std::array<double, 3>{0, 0, 0}, py::arg("yaw_rate") = 0.0,
        py::arg("velocity_noise") = 0.0, py::arg("loop") = py::none(), py::arg("truth") = py::none(),
        py::arg("truth_points") = false,
        "Stream several simulated sensors on one vehicle, sensor i to groups[i]:ports[i] at mounts[i] "
        "((x, y, z), (w, x, y, z): its axes into the vehicle's) with its clock clock_offsets_ns[i] ahead "
        "and its frames starting i/n of a frame later; otherwise as simulate_sensor (frames and duration "
        "per sensor). The truth file's lines name their sensor; sensor_frames counts each one's frames.");
  m.def("simulate_points", &simulate_points, py::arg("group") = "224.0.0.1", py::arg("port") = 5678,
        py::arg("interface") = "127.0.0.1", py::arg("rate") = 7813.0, py::arg("frames") = 0, py::arg("duration") = 0.0,
        py::arg("groups_per_frame") = 90, py::arg("loss") = 0.0, py::arg("noise") = 0.0, py::arg("range") = 10.0f,
        py::arg("seed") = 1,
        "Stream a point stream (a curved wall) until the frame or time limit (0: none) or Ctrl+C; returns the "
        "counters.");
}

}  // namespace halvex::python::native
