// The README's main job: a built-in sensor simulator streams a synthetic
// scene over multicast on loopback, the sensor client turns the stream into
// frames, the frames are recorded, and a summary is printed.
//
//   halvex_demo [--duration S] [--speed X] [--output DIR] [--record N]
//
// Multicast is pinned to 127.0.0.1 both ways (the client joins on
// 127.0.0.1, the simulator sends with IP_MULTICAST_IF 127.0.0.1), so no
// datagram leaves the machine.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "log/log.h"
#include "peltra/client/peltra_client.h"
#include "recording/recorder.h"
#include "sim/simulator_streamer.h"
#include "tools/tool_options.h"

namespace {

using namespace halvex;
using Clock = std::chrono::steady_clock;

// kGroup and kPort are used by both the client's bind and group and the simulator's destination,
// so the two sides meet on them.
constexpr const char* kGroup = "239.255.77.1";
constexpr std::uint16_t kPort = 47700;
// The client (set_ramps_per_frame) and the simulator (sensor.ramps_per_frame) both get this value,
// so they agree on where one frame ends.
constexpr std::uint16_t kRampsPerFrame = 6144;  // 192 azimuth columns x 128 rows, ~9.9 frames/s

struct Options {
  double duration_s = 5.0;
  double speed = 1.0;
  std::string output = "out/demo";
  std::uint32_t record_frames = 20;
};

Options parse(int argc, char** argv) {
  // Each flag writes straight into its own field of o, and any flag not given keeps its default
  // from the struct.
  Options o;
  const tool_options::Usage usage{"halvex_demo", "[--duration S] [--speed X] [--output DIR] [--record N]"};
  tool_options::parse(argc, argv, usage,
                      {{"--duration", tool_options::positive(o.duration_s)},
                       {"--speed", tool_options::positive(o.speed)},
                       {"--record", tool_options::count(o.record_frames)},
                       {"--output", tool_options::text(o.output)}});
  return o;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // User and system time are added, with seconds and microseconds summed separately; main only
  // uses the difference of two readings.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // The default filter is set before log::init, and an HALVEX_LOG already present in the
  // environment is left as it is.
  if (std::getenv("HALVEX_LOG") == nullptr) setenv("HALVEX_LOG", "warn,peltra_client=info", 1);
  log::init();

  peltra::PeltraConfig config;
  config.set_bind_addr("0.0.0.0:" + std::to_string(kPort));
  config.set_group_addr(kGroup);
  config.set_interface_addr("127.0.0.1");
  config.set_ramps_per_frame(kRampsPerFrame);
  auto client = peltra::PeltraClientHandle::create(config);
  if (!client.ok()) {
    std::fprintf(stderr, "halvex_demo: cannot create the client: %s\n", client.error().chain().c_str());
    return 1;
  }

  std::optional<recording::HalvexRecorder> recorder;
  std::string recording_path;
  // With --record 0 no recorder exists, and the loop skips recording.
  if (options.record_frames > 0) {
    recording::RecorderConfig rc;
    // A new file per run (named after the local time), so the demo can be
    // run again without removing the last recording.
    rc.output_path = options.output + "/demo.hlvx";
    rc.timestamp_filename = true;
    rc.max_total_frames = options.record_frames;
    auto created = recording::HalvexRecorder::create(rc);
    if (!created.ok()) {
      std::fprintf(stderr, "halvex_demo: cannot record: %s\n", created.error().chain().c_str());
      return 1;
    }
    recorder.emplace(std::move(created).value());
    // The path is copied now because the loop may finalize and reset the recorder before the
    // summary prints it.
    recording_path = recorder->current_file_path().string();
  }

  sim::StreamOptions stream;
  stream.destination = std::string(kGroup) + ":" + std::to_string(kPort);
  stream.interface_addr = "127.0.0.1";
  stream.speed = options.speed;
  stream.duration_s = options.duration_s;
  sim::SensorSimulatorConfig sensor;
  sensor.ramps_per_frame = kRampsPerFrame;
  sensor.noise_point_probability = 0.002;
  // Frames are stamped from the current wall-clock time in nanoseconds since the epoch.
  sensor.start_time_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto streamer = sim::SimulatorStreamer::open(stream);
  if (!streamer.ok()) {
    std::fprintf(stderr, "halvex_demo: cannot open the simulator socket: %s\n", streamer.error().chain().c_str());
    return 1;
  }
  sim::SensorSimulator simulator(sim::Scene::demo(), sensor);

  // The client is started before the sender thread begins, so the first datagrams find it
  // listening.
  if (Status started = (*client)->start(); !started.ok()) {
    std::fprintf(stderr, "halvex_demo: cannot start the client: %s\n", started.error().chain().c_str());
    return 1;
  }
  std::printf("streaming a simulated Peltra to %s:%u on loopback for %.1f s at %.1fx ...\n", kGroup, kPort,
              options.duration_s, options.speed);
  // The flush makes the line appear at once even when stdout is a pipe and the run lasts seconds.
  std::fflush(stdout);

  const double cpu_start = cpu_seconds();
  sim::StreamStats sent;
  std::atomic<bool> streaming{true};
  // sent is written by the thread and read only after join; streaming is atomic because the loop
  // polls it while the thread runs.
  std::thread sender([&] {
    sent = streamer->run(simulator);
    streaming = false;
  });

  // The caller's loop: take the newest frame every 10 ms.
  HalvexFrameWrapper frame;
  std::uint64_t frames = 0, points = 0, first_index = 0, last_index = 0;
  const auto start = Clock::now();
  // The deadline stays at max while streaming, then becomes 200 ms after the stream ends so frames
  // still in flight can be taken.
  auto drain_until = Clock::time_point::max();
  while (Clock::now() < drain_until) {
    if (!streaming && drain_until == Clock::time_point::max())
      drain_until = Clock::now() + std::chrono::milliseconds(200);
    // Only the newest frame is taken, so frames replaced in between are counted by the frame
    // reader, not here.
    if ((*client)->try_update_latest(frame)) {
      if (frames == 0) first_index = frame.header.frame_index;
      last_index = frame.header.frame_index;
      ++frames;
      points += frame.points.size();
      if (recorder) {
        auto status = recorder->record_frame(frame);
        // An error or a Stop status ends the recording: the recorder is finalized and reset, and
        // later frames go unrecorded.
        if (!status.ok() || status->kind == recording::RecordStatus::Kind::Stop) {
          if (!status.ok()) std::fprintf(stderr, "halvex_demo: recording failed: %s\n", status.error().chain().c_str());
          auto done = std::move(*recorder).finalize();
          (void)done;
          recorder.reset();
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The join makes the thread's write to sent visible before the summary reads it.
  sender.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // The drop figures are read before stop is called on the client.
  const std::optional<peltra::PeltraReceiverDropsReport> drops = (*client)->client().receiver_drops();
  const std::uint64_t reader_dropped = (*client)->frame_reader() ? (*client)->frame_reader()->frames_dropped() : 0;
  (*client)->stop();
  const double cpu = cpu_seconds() - cpu_start;
  std::uint32_t recorded = 0;
  // A recorder gone at this point was finalized in the loop, and then the requested frame count is
  // reported.
  if (recorder) {
    recorded = recorder->total_frames();
    (void)std::move(*recorder).finalize();
  } else if (options.record_frames > 0) {
    recorded = options.record_frames;
  }

  // Each ramp counts as 16384 ns, so one frame of 6144 ramps is about 0.1007 s of sensor time,
  // which is the ~9.9 frames/s above.
  const double sensor_seconds = static_cast<double>(sent.ramps) * 16384e-9;
  std::printf("\n== halvex demo summary\n");
  std::printf(
      "simulator : %llu datagrams (%llu DSP, %llu heartbeats), %llu whole frames, %.1f s of sensor time, "
      "%llu noise points\n",
      static_cast<unsigned long long>(sent.datagrams_sent), static_cast<unsigned long long>(sent.dsp_sent),
      static_cast<unsigned long long>(sent.health_sent), static_cast<unsigned long long>(sent.frames), sensor_seconds,
      static_cast<unsigned long long>(simulator.noise_points_generated()));
  std::printf("client    : %llu frames (index %llu..%llu), %llu points, %.0f points per frame\n",
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(first_index),
              static_cast<unsigned long long>(last_index), static_cast<unsigned long long>(points),
              frames ? static_cast<double>(points) / static_cast<double>(frames) : 0.0);
  if (drops) {
    std::printf(
        "drops     : %llu DSP and %llu heartbeat datagrams lost, %llu duplicates, %llu messages dropped "
        "by backpressure, %llu frames replaced before the reader took them\n",
        static_cast<unsigned long long>(drops->dsp_dropped), static_cast<unsigned long long>(drops->heartbeat_dropped),
        static_cast<unsigned long long>(drops->dsp_duplicates + drops->heartbeat_duplicates),
        static_cast<unsigned long long>(drops->backpressure_dropped), static_cast<unsigned long long>(reader_dropped));
  }
  std::printf("rates     : %.1f frames/s, %.0f points/s, %.0f datagrams/s; process CPU %.1f%% of one core\n",
              static_cast<double>(frames) / elapsed, static_cast<double>(points) / elapsed,
              static_cast<double>(sent.datagrams_sent) / elapsed, 100.0 * cpu / elapsed);
  if (options.record_frames > 0) std::printf("recording : %u frames in %s\n", recorded, recording_path.c_str());
  // The run counts as failed when no frame reached the caller's loop.
  return frames > 0 ? 0 : 1;
}
