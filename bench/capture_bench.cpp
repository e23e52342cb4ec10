// Raw captures: the CPU a capture costs at the sensor's rate against the bare
// receiver and the client's receiver in the same run (loopback of a private
// network namespace), and offline processing speed as a multiple of real time
// against reading the same capture without processing it.
//
//   scripts/netns.sh build/bench/capture_bench [seconds at 1x] [seconds of scene data]
#include <filesystem>

#include "bench/loopback_stream.h"
#include "capture/capture_reader.h"
#include "capture/capture_session.h"
#include "capture/capture_writer.h"
#include "capture/offline_processor.h"
#include "peltra/receiver/peltra_receiver.h"
#include "runtime/runtime.h"
#include "sim/sensor_simulator.h"

namespace {

using namespace loopback_stream;
using halvex::capture::CaptureConfig;
using halvex::capture::CaptureSession;

// Picks /dev/shm when this process may write there, so scratch captures land in memory rather than
// on disk, and /tmp otherwise; the process id in the name keeps simultaneous runs apart, and
// create_directories succeeds if the directory already exists.
std::filesystem::path scratch_dir() {
  const std::filesystem::path base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  auto dir = base / fmt::format("halvex-capture-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

// A capture of the bench stream, as the capture front doors run it.
StepResult run_capture(double rate, double seconds, const std::filesystem::path& dir) {
  // Each step takes the next port from the shared counter, so no step receives datagrams meant for
  // an earlier one.
  const std::uint16_t port = g_port++;
  CaptureConfig config;
  config.multicast = MulticastReceiverConfig::with_interface(fmt::format("0.0.0.0:{}", port), kGroup, "0.0.0.0");
  config.output_path = dir / fmt::format("bench_{}.pcap", port);
  auto session = CaptureSession::start(config);
  if (!session.ok()) {
    fmt::print(stderr, "capture: {}\n", session.error().chain());
    std::exit(1);
  }
  // Gives the session time to join the group before the sender starts, so the first datagrams are
  // not lost.
  std::this_thread::sleep_for(50ms);
  // RUSAGE_SELF covers every thread of the process, the sender included; finish_step subtracts the
  // sender's own usage, so only the receive side remains.
  const Usage before = usage(RUSAGE_SELF);
  const SentStream sent = send_stream(port, rate, seconds);
  // The capture counts every datagram, DSP and heartbeat alike, so it is compared with
  // sent.datagrams; the wait also ends if the count stops growing for 300 ms.
  wait_for_quiet([&] { return (*session)->status().datagrams; }, sent.datagrams);
  const Usage after = usage(RUSAGE_SELF);
  // Status is read before stop(); a nonzero sequence_gaps marks the step as lossy even when the
  // datagram counts match.
  const auto status = (*session)->status();
  (void)(*session)->stop();
  std::filesystem::remove(config.output_path);
  return finish_step(rate, sent, status.datagrams, status.sequence_gaps > 0, after - before);
}

// The client's receiver with a consumer draining its channel (as in the receiver benchmark).
StepResult run_receiver(Runtime& runtime, double rate, double seconds) {
  const std::uint16_t port = g_port++;
  // Shared ownership lets the consumer task keep the counter alive for as long as the task exists.
  auto consumed = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<RunningReceiver> running;
  running.emplace(runtime, port, [consumed](const ReceiverBatch& batch) {
    consumed->fetch_add(batch.size(), std::memory_order_relaxed);
  });
  std::this_thread::sleep_for(50ms);
  const Usage before = usage(RUSAGE_SELF);
  const SentStream sent = send_stream(port, rate, seconds);
  // The expected item count takes each heartbeat twice. At 2 s and 1x the sender sends 306 whole
  // frames: 122,400 DSP datagrams and 305 heartbeats, with none after the last frame. That makes
  // the target 123,010.
  wait_for_quiet([&] { return consumed->load(); }, sent.dsp + 2 * sent.heartbeats);
  const Usage after = usage(RUSAGE_SELF);
  const bool complete = consumed->load() == sent.dsp + 2 * sent.heartbeats;
  // Tears down the receiver and then its consumer after usage was sampled, so teardown is not
  // charged to the step.
  running.reset();
  // Item counts are not datagram counts, so a complete run is reported as every sent datagram
  // delivered, and an incomplete one as none delivered and lossy.
  return finish_step(rate, sent, complete ? sent.datagrams : 0, !complete, after - before);
}

// `seconds` of the simulator's scene written straight into a capture (no
// network), one ramp every 16,384 ns.
std::filesystem::path write_scene_capture(const std::filesystem::path& dir, double seconds, std::uint16_t ramps) {
  using namespace halvex::capture;
  CaptureConfig config;
  config.output_path = dir / "scene.pcap";
  auto writer = CaptureWriter::create(config, nullptr);
  if (!writer.ok()) std::exit(1);
  sim::SensorSimulatorConfig sensor;
  sensor.ramps_per_frame = ramps;
  sensor.noise_point_probability = 0.01;
  sim::SensorSimulator simulator(sim::Scene::demo(), sensor);
  const Endpoint from{0x7f000001, 5000}, to{0xE0000001, 5678};
  const auto start = std::chrono::system_clock::now();
  std::array<std::uint8_t, kHealthDatagramSize> bytes{};
  // One datagram per 16,384 ns: the default 3 s gives 183,105 (61,035.16 × 3, truncated).
  const auto count = static_cast<std::uint64_t>(seconds * kSensorRate);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t n = simulator.next().encode(bytes.data());
    (void)writer->write({bytes.data(), n}, n, from, to, start + std::chrono::nanoseconds(i * 16384),
                        CaptureWriter::Clock::now());
    // Flushes after every 256th datagram (i = 255, 511, ...); finish() closes out the rest.
    if (i % 256 == 255) (void)writer->flush();
  }
  (void)writer->finish();
  return config.output_path;
}

// Takes its argument by value, so sorting leaves the caller's vector unchanged, and returns the
// element at size/2: for {0.3, 0.1, 0.2} that is 0.2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The loopback must be the private namespace's own, so the run stops with status 2 unless
  // HALVEX_IN_NETNS is in the environment.
  if (std::getenv("HALVEX_IN_NETNS") == nullptr) {
    std::fprintf(stderr, "run inside the private network namespace: scripts/netns.sh %s\n", argv[0]);
    return 2;
  }
  // Defaults are 2 s at 1x and 3 s of scene; atof yields 0 for unparsable text, and even 0 s still
  // sends one whole frame of 400 ramps.
  const double seconds_1x = argc > 1 ? std::atof(argv[1]) : 2.0;
  const double scene_seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  const auto dir = scratch_dir();

  // CPU at the sensor's rate, three rounds each, interleaved (the machine may be shared).
  std::vector<double> capture_cpu, bare_cpu, receiver_cpu;
  bool capture_lossless = true;
  Runtime runtime;
  for (int round = 0; round < 3; ++round) {
    const StepResult c = run_capture(kSensorRate, seconds_1x, dir);
    const StepResult b = run_bare(kSensorRate, seconds_1x);
    const StepResult r = run_receiver(runtime, kSensorRate, seconds_1x);
    print_step("capture", 1, c);
    print_step("bare", 1, b);
    print_step("receiver", 1, r);
    capture_lossless = capture_lossless && c.lossless;
    capture_cpu.push_back(c.cpu_per_second);
    bare_cpu.push_back(b.cpu_per_second);
    receiver_cpu.push_back(r.cpu_per_second);
  }
  fmt::print(
      "CPU per second of sensor data at 1x (median of 3): capture {:.4f} s, bare recvmmsg {:.4f} s, "
      "client receiver {:.4f} s\n",
      median(capture_cpu), median(bare_cpu), median(receiver_cpu));
  // Ratios are of medians, e.g. capture 0.030 s and bare 0.020 s give 1.50.
  fmt::print("  capture / bare = {:.2f}, capture / receiver = {:.2f} (target <= about 1); capture {}\n",
             median(capture_cpu) / median(bare_cpu), median(capture_cpu) / median(receiver_cpu),
             capture_lossless ? "lossless" : "LOST DATAGRAMS");

  // Offline processing against a read-only pass over the same file.
  const std::uint16_t ramps = 6144;
  // The scene is written once and read by every round, so all rounds time the same bytes.
  const auto scene = write_scene_capture(dir, scene_seconds, ramps);
  std::vector<double> read_x, process_x, wall_x;
  std::uint64_t frames = 0;
  for (int round = 0; round < 3; ++round) {
    // RUSAGE_THREAD charges only this thread, on which both the read pass and the processing run.
    Usage cpu0 = usage(RUSAGE_THREAD);
    auto t0 = std::chrono::steady_clock::now();
    auto reader = halvex::capture::CaptureReader::open(scene);
    std::uint64_t bytes = 0;
    while (true) {
      auto next = reader->next();
      if (!next.ok() || !*next) break;
      bytes += (*next)->payload.size();
    }
    const double read_cpu = (usage(RUSAGE_THREAD) - cpu0).cpu;
    // The processor gets the port, group and ramps per frame that write_scene_capture used, so its
    // frames match the scene.
    peltra::PeltraConfig config;
    config.set_bind_addr("0.0.0.0:5678");
    config.set_group_addr("224.0.0.1");
    config.set_ramps_per_frame(ramps);
    cpu0 = usage(RUSAGE_THREAD);
    t0 = std::chrono::steady_clock::now();
    auto processor = halvex::capture::OfflineProcessor::open(scene, config);
    if (!processor.ok()) {
      fmt::print(stderr, "offline: {}\n", processor.error().chain());
      return 1;
    }
    HalvexFrameWrapper frame;
    while (true) {
      auto more = (*processor)->next_frame(frame);
      if (!more.ok() || !*more) break;
    }
    const double process_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double process_cpu = (usage(RUSAGE_THREAD) - cpu0).cpu;
    frames = (*processor)->frames();
    // Multiples of real time: 3 s of data over 0.15 CPU seconds is 20x, the processing target.
    read_x.push_back(scene_seconds / read_cpu);
    process_x.push_back(scene_seconds / process_cpu);
    wall_x.push_back(scene_seconds / process_s);
    fmt::print(
        "  offline round {}: read only {:.1f}x real time per CPU second ({} bytes), full processing "
        "{:.1f}x per CPU second, {:.1f}x by the wall clock ({} frames)\n",
        round, scene_seconds / read_cpu, bytes, scene_seconds / process_cpu, scene_seconds / process_s, frames);
  }
  fmt::print(
      "Offline processing of {:.1f} s of sensor data on one thread (median of 3): {:.1f}x real time per "
      "CPU second (target >= 20x), {:.1f}x by the wall clock on this machine; reading alone {:.1f}x; "
      "processing / reading CPU = {:.2f}\n",
      scene_seconds, median(process_x), median(wall_x), median(read_x), median(read_x) / median(process_x));
  std::filesystem::remove_all(dir);
  return 0;
}
