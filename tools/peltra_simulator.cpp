// peltra_simulator: streams a synthetic Peltra scene (by default a corridor
// with three moving spheres) as real sensor datagrams to a UDP multicast group.
//
//   peltra_simulator [--group 224.0.0.0:5678] [--interface 127.0.0.1] [--speed 1]
//                    [--ramps-per-frame 6144] [--frames N] [--duration S]
//                    [--loss P] [--duplicates P] [--garbage P] [--noise P] [--seed N]
//                    [--drop-last-ramp N]
//                    [--scene corridor|street|street-lorry|route] [--ego-velocity VX,VY,VZ]
//                    [--ego-acceleration AX,AY,AZ] [--yaw-rate W] [--velocity-noise S]
//                    [--loop SECONDS] [--truth FILE] [--truth-points 0|1]
//
// The receiving client must use the same ramps per frame (dsp.peaks_per_frame).
// --drop-last-ramp N loses the last ramp of every Nth frame, whose end the
// client then only sees when the next frame starts. The sensor may drive
// through the scene (velocity and acceleration in its own axes, x forward,
// y left, z up); --truth writes the ground truth as JSON lines (see
// sim/truth_file.h), the drive starts over every --loop seconds (default 4
// when the sensor moves). --scene route drives itself (sim/route.h), to its
// end before it starts over.
// Ctrl+C stops the stream and prints what was sent.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "sim/route.h"
#include "sim/simulator_streamer.h"
#include "sim/truth_file.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

[[noreturn]] void usage(const char* message) {
  if (message != nullptr) std::fprintf(stderr, "peltra_simulator: %s\n", message);
  std::fprintf(stderr,
               "usage: peltra_simulator [--group ADDR:PORT] [--interface IP] [--ttl N] [--speed X]\n"
               "                        [--ramps-per-frame N] [--frames N] [--duration S]\n"
               "                        [--loss P] [--duplicates P] [--garbage P] [--noise P] [--seed N]\n"
               "                        [--drop-last-ramp N]\n"
               "                        [--azimuth-fov DEG] [--elevation-fov DEG] [--bandwidth HZ]\n"
               "                        [--scene corridor|street|street-lorry|route] [--ego-velocity VX,VY,VZ]\n"
               "                        [--ego-acceleration AX,AY,AZ] [--yaw-rate W] [--velocity-noise S]\n"
               "                        [--loop SECONDS] [--truth FILE] [--truth-points 0|1]\n");
  std::exit(2);
}

double number(const char* text, const char* option) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0') usage((std::string("bad value for ") + option).c_str());
  return value;
}

// "x,y,z": three numbers.
halvex::sim::Vec3 vector(const char* text, const char* option) {
  double v[3] = {0, 0, 0};
  const char* p = text;
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    v[i] = std::strtod(p, &end);
    if (end == p || !std::isfinite(v[i]) || *end != (i < 2 ? ',' : '\0')) {
      usage((std::string("bad value for ") + option + " (x,y,z)").c_str());
    }
    p = end + 1;
  }
  return {v[0], v[1], v[2]};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvex::sim;
  using halvex::Error, halvex::Result, halvex::Status;
  StreamOptions stream;
  SensorSimulatorConfig sensor;
  std::string scene_name = "corridor";
  double loop = -1;  // default: by whether the sensor moves
  std::string truth_path;
  bool truth_points = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-h" || option == "--help") usage(nullptr);
    if (i + 1 >= argc) usage(("missing value for " + option).c_str());
    const char* value = argv[++i];
    if (option == "--group") {
      stream.destination = value;
    } else if (option == "--interface") {
      stream.interface_addr = value;
    } else if (option == "--ttl") {
      stream.ttl = static_cast<std::uint8_t>(number(value, "--ttl"));
    } else if (option == "--speed") {
      stream.speed = number(value, "--speed");
    } else if (option == "--ramps-per-frame") {
      sensor.ramps_per_frame = static_cast<std::uint16_t>(number(value, "--ramps-per-frame"));
    } else if (option == "--frames") {
      stream.frames = static_cast<std::uint64_t>(number(value, "--frames"));
    } else if (option == "--duration") {
      stream.duration_s = number(value, "--duration");
    } else if (option == "--loss") {
      stream.loss_probability = number(value, "--loss");
    } else if (option == "--duplicates") {
      stream.duplicate_probability = number(value, "--duplicates");
    } else if (option == "--garbage") {
      stream.garbage_probability = number(value, "--garbage");
    } else if (option == "--drop-last-ramp") {
      stream.drop_last_ramp_every = static_cast<std::uint64_t>(number(value, "--drop-last-ramp"));
    } else if (option == "--noise") {
      sensor.noise_point_probability = number(value, "--noise");
    } else if (option == "--seed") {
      stream.seed = sensor.seed = static_cast<std::uint32_t>(number(value, "--seed"));
    } else if (option == "--azimuth-fov") {
      sensor.azimuth_fov_deg = static_cast<float>(number(value, "--azimuth-fov"));
    } else if (option == "--elevation-fov") {
      sensor.elevation_fov_deg = static_cast<float>(number(value, "--elevation-fov"));
    } else if (option == "--bandwidth") {
      sensor.bandwidth_hz = static_cast<float>(number(value, "--bandwidth"));
    } else if (option == "--scene") {
      scene_name = value;
    } else if (option == "--ego-velocity") {
      sensor.motion.velocity = vector(value, "--ego-velocity");
    } else if (option == "--ego-acceleration") {
      sensor.motion.acceleration = vector(value, "--ego-acceleration");
    } else if (option == "--yaw-rate") {
      sensor.motion.yaw_rate = number(value, "--yaw-rate");
    } else if (option == "--velocity-noise") {
      sensor.velocity_noise_mps = number(value, "--velocity-noise");
      if (!(sensor.velocity_noise_mps >= 0)) usage("--velocity-noise must not be negative");
    } else if (option == "--loop") {
      loop = number(value, "--loop");
      if (!(loop >= 0)) usage("--loop must not be negative");
    } else if (option == "--truth") {
      truth_path = value;
    } else if (option == "--truth-points") {
      truth_points = number(value, "--truth-points") != 0;
    } else {
      usage(("unknown option " + option).c_str());
    }
  }

  if (std::optional<SensorMotion> own = own_motion(scene_name)) {
    if (!sensor.motion.still()) usage(("the scene " + scene_name + " drives itself: no ego motion options").c_str());
    sensor.motion = std::move(*own);
    if (loop < 0) loop = sensor.motion.duration_s();  // the whole route before it starts over
  }
  if (loop < 0) loop = sensor.motion.still() ? 0 : 4;
  if (loop > 0) sensor.motion.restart_frames = frames_in(loop, sensor.ramps_per_frame);
  Result<Scene> scene = Scene::named(scene_name, sensor.motion.velocity.x);
  if (!scene) usage(scene.error().chain().c_str());
  auto streamer = SimulatorStreamer::open(stream);
  if (!streamer) {
    std::fprintf(stderr, "peltra_simulator: %s\n", streamer.error().chain().c_str());
    return 1;
  }
  std::optional<TruthFile> truth;
  if (!truth_path.empty()) {
    auto created = TruthFile::create(truth_path, truth_points);
    if (!created) {
      std::fprintf(stderr, "peltra_simulator: %s\n", created.error().chain().c_str());
      return 1;
    }
    truth.emplace(std::move(created).value());
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  sensor.start_time_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  SensorSimulator simulator(std::move(scene).value(), sensor);
  std::optional<Error> truth_error;
  if (truth) {
    simulator.record_truth([&](const FrameTruth& frame) {
      if (truth_error) return;
      if (Status written = truth->write(frame); !written) {
        truth_error = std::move(written).error();
        g_stop = true;
      }
    });
  }
  std::printf("streaming to %s via %s at %.2fx, %u ramps per frame\n", stream.destination.c_str(),
              stream.interface_addr.c_str(), stream.speed, sensor.ramps_per_frame);
  std::fflush(stdout);
  const StreamStats stats = streamer->run(simulator, &g_stop);
  std::printf(
      "sent %llu datagrams (%llu DSP, %llu heartbeats, %llu duplicates, %llu garbage), %llu lost "
      "(%llu last ramps), %llu send errors, %llu frames in %.2f s (%.0f ramps/s)\n",
      static_cast<unsigned long long>(stats.datagrams_sent), static_cast<unsigned long long>(stats.dsp_sent),
      static_cast<unsigned long long>(stats.health_sent), static_cast<unsigned long long>(stats.duplicated),
      static_cast<unsigned long long>(stats.garbage_sent), static_cast<unsigned long long>(stats.lost),
      static_cast<unsigned long long>(stats.last_ramps_dropped), static_cast<unsigned long long>(stats.send_errors),
      static_cast<unsigned long long>(stats.frames), stats.elapsed_s,
      stats.elapsed_s > 0 ? static_cast<double>(stats.ramps) / stats.elapsed_s : 0.0);
  if (truth && !truth_error) {
    if (Status committed = truth->commit(); !committed) truth_error = std::move(committed).error();
  }
  if (truth_error) {
    std::fprintf(stderr, "peltra_simulator: %s\n", truth_error->chain().c_str());
    return 1;
  }
  return stats.send_errors == 0 ? 0 : 1;
}
