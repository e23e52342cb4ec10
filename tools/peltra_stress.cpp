// peltra_stress: the sensor client under hostile streams, with its memory,
// counters and frame rate checked. Run it inside scripts/netns.sh (through
// scripts/stress.sh), never on a real network.
//
//   peltra_stress [--duration S] [--flood S] [--recover S] [--log FILE]
//
// Phase 1: --duration seconds (default 180) of the simulated sensor at 1x
// with 1% loss, 1% duplicates, 1% garbage datagrams and noise points. Checks:
// resident memory flat after the warm-up, every receiver counter (and the
// parse warnings in the log) equal to what the simulator injected, frames at
// the sensor's rate throughout.
// Phase 2: a fresh client gets --flood seconds (default 20) of datagrams as
// fast as loopback carries them (sequence IDs running on, frame counters
// repeating), then --recover seconds (default 15) of the normal stream.
// Checks: memory bounded during the flood, frames at the sensor's rate once
// it is over.
//
// The log goes to --log (default out/stress/stress.log); the figures and the
// verdict of each check go to standard output. Exit status 0 when every
// check passed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "log/log.h"
#include "peltra/client/peltra_client.h"
#include "sim/simulator_streamer.h"
#include "tools/tool_options.h"
#include "udp/udp_sender.h"

namespace {

using namespace halvex;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kGroup = "239.255.78.1";
constexpr std::uint16_t kPort = 47800;
constexpr std::uint16_t kRampsPerFrame = 6144;
// One frame every 6144 ramps of 16,384 ns.
constexpr double kNominalFps = 1e9 / (6144.0 * 16384.0);

struct Options {
  double duration_s = 180;
  double flood_s = 20;
  double recover_s = 15;
  std::string log = "out/stress/stress.log";
};

Options parse(int argc, char** argv) {
  Options o;
  const tool_options::Usage usage{"peltra_stress", "[--duration S] [--flood S] [--recover S] [--log FILE]"};
  tool_options::parse(argc, argv, usage,
                      {{"--duration", tool_options::positive(o.duration_s)},
                       {"--flood", tool_options::positive(o.flood_s)},
                       {"--recover", tool_options::positive(o.recover_s)},
                       {"--log", tool_options::text(o.log)}});
  return o;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The namespace's UDP counters (this process is alone in its namespace).
std::map<std::string, std::uint64_t> udp_counters() {
  std::ifstream snmp("/proc/net/snmp");
  std::string header, values, line;
  while (std::getline(snmp, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (header.empty()) {
      header = line;
    } else {
      values = line;
      break;
    }
  }
  std::map<std::string, std::uint64_t> out;
  std::istringstream names(header.substr(5)), numbers(values.substr(5));
  std::string name;
  std::uint64_t number = 0;
  while (names >> name && numbers >> number) out[name] = number;
  return out;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

struct Check {
  std::string what;
  bool passed;
};
std::vector<Check> g_checks;

void check(bool passed, const std::string& what) {
  g_checks.push_back({what, passed});
  std::printf("  [%s] %s\n", passed ? "ok" : "FAILED", what.c_str());
}

peltra::PeltraConfig client_config() {
  peltra::PeltraConfig config;
  config.set_bind_addr("0.0.0.0:" + std::to_string(kPort));
  config.set_group_addr(kGroup);
  config.set_interface_addr("127.0.0.1");
  config.set_ramps_per_frame(kRampsPerFrame);
  return config;
}

sim::StreamOptions stream_options(double speed, double duration_s) {
  sim::StreamOptions o;
  o.destination = std::string(kGroup) + ":" + std::to_string(kPort);
  o.interface_addr = "127.0.0.1";
  o.speed = speed;
  o.duration_s = duration_s;
  return o;
}

// Frames taken per whole second and resident memory at the end of each.
struct Timeline {
  std::vector<std::uint64_t> frames;
  std::vector<std::size_t> resident;
};

// Takes frames every 5 ms while `busy` holds, one entry per second.
template <typename Busy>
Timeline watch(peltra::PeltraClientHandle& client, Busy&& busy) {
  Timeline t;
  HalvexFrameWrapper frame;
  auto second_end = Clock::now() + 1s;
  std::uint64_t frames = 0;
  while (busy()) {
    if (client.try_update_latest(frame)) ++frames;
    std::this_thread::sleep_for(5ms);
    if (Clock::now() >= second_end) {
      t.frames.push_back(frames);
      t.resident.push_back(resident_bytes());
      frames = 0;
      second_end += 1s;
    }
  }
  return t;
}

double mean_fps(const Timeline& t, std::size_t from, std::size_t to) {
  to = std::min(to, t.frames.size());
  if (from >= to) return 0;
  std::uint64_t sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += t.frames[i];
  return static_cast<double>(sum) / static_cast<double>(to - from);
}

// "Failed to parse packet" warnings in the log: those logged in full plus
// those the rate limit counted instead.
std::uint64_t parse_warnings_in(const std::string& log_path) {
  std::ifstream log(log_path);
  const std::regex suppressed(R"re(\] (\d+) more "Failed to parse packet" warnings suppressed)re");
  std::uint64_t total = 0;
  std::string line;
  std::smatch m;
  while (std::getline(log, line)) {
    if (line.find("peltra_receiver::peltra_receiver] Failed to parse packet: ") != std::string::npos) {
      ++total;
    } else if (std::regex_search(line, m, suppressed)) {
      total += std::stoull(m[1].str());
    }
  }
  return total;
}

std::unique_ptr<peltra::PeltraClientHandle> start_client() {
  auto client = peltra::PeltraClientHandle::create(client_config());
  if (!client.ok()) {
    std::fprintf(stdout, "cannot create the client: %s\n", client.error().chain().c_str());
    std::exit(1);
  }
  if (Status started = (*client)->start(); !started.ok()) {
    std::fprintf(stdout, "cannot start the client: %s\n", started.error().chain().c_str());
    std::exit(1);
  }
  return std::move(client).value();
}

sim::SimulatorStreamer open_streamer(const sim::StreamOptions& options) {
  auto streamer = sim::SimulatorStreamer::open(options);
  if (!streamer.ok()) {
    std::fprintf(stdout, "cannot open the simulator socket: %s\n", streamer.error().chain().c_str());
    std::exit(1);
  }
  return std::move(streamer).value();
}

void faulty_stream_phase(const Options& options) {
  std::printf("\n== phase 1: %.0f s at 1x with 1%% loss, 1%% duplicates, 1%% garbage and noise points\n",
              options.duration_s);
  std::fflush(stdout);
  sim::SensorSimulatorConfig sensor;
  sensor.ramps_per_frame = kRampsPerFrame;
  sensor.noise_point_probability = 0.002;
  sim::SensorSimulator simulator(sim::Scene::demo(), sensor);

  auto client = start_client();
  const auto kernel_before = udp_counters();
  // A clean second first: the receiver counts no packet of a kind before its
  // first one arrives, so the first of each must not be lost.
  auto clean = open_streamer(stream_options(1.0, 1.0));
  const sim::StreamStats warm = clean.run(simulator);

  sim::StreamOptions faulty = stream_options(1.0, options.duration_s);
  faulty.loss_probability = 0.01;
  faulty.duplicate_probability = 0.01;
  faulty.garbage_probability = 0.01;
  faulty.seed = 7;
  auto streamer = open_streamer(faulty);
  sim::StreamStats sent;
  std::atomic<bool> streaming{true};
  std::thread sender([&] {
    sent = streamer.run(simulator);
    streaming = false;
  });
  const Timeline timeline = watch(*client, [&] { return streaming.load(); });
  sender.join();
  std::this_thread::sleep_for(500ms);  // the last datagrams reach the counters
  const auto drops = client->client().receiver_drops();
  const auto kernel_after = udp_counters();
  client.reset();  // stops, cancels the tasks (which report what they suppressed) and joins the runtime
  std::fflush(stderr);

  // InErrors includes the receive-buffer overflows.
  const std::uint64_t kernel_dropped = kernel_after.at("InErrors") - kernel_before.at("InErrors");
  const std::uint64_t dsp_sent = warm.dsp_sent + sent.dsp_sent;
  const std::uint64_t health_sent = warm.health_sent + sent.health_sent;
  std::printf(
      "simulator: %llu DSP and %llu heartbeat datagrams sent, %llu lost, %llu duplicated, %llu garbage, "
      "%llu noise points, %.1f s\n",
      static_cast<unsigned long long>(dsp_sent), static_cast<unsigned long long>(health_sent),
      static_cast<unsigned long long>(sent.lost), static_cast<unsigned long long>(sent.duplicated),
      static_cast<unsigned long long>(sent.garbage_sent),
      static_cast<unsigned long long>(simulator.noise_points_generated()), warm.elapsed_s + sent.elapsed_s);
  std::printf("kernel   : %llu datagrams dropped before the client could read them (load average %s)\n",
              static_cast<unsigned long long>(kernel_dropped), load_average().c_str());
  if (!drops) {
    check(false, "the receiver's counters could be read");
    return;
  }
  std::printf(
      "receiver : received %llu DSP + %llu heartbeats, dropped %llu + %llu, duplicates %llu + %llu, "
      "backpressure %llu\n",
      static_cast<unsigned long long>(drops->dsp_received), static_cast<unsigned long long>(drops->heartbeat_received),
      static_cast<unsigned long long>(drops->dsp_dropped), static_cast<unsigned long long>(drops->heartbeat_dropped),
      static_cast<unsigned long long>(drops->dsp_duplicates),
      static_cast<unsigned long long>(drops->heartbeat_duplicates),
      static_cast<unsigned long long>(drops->backpressure_dropped));
  const std::uint64_t parse_warnings = parse_warnings_in(options.log);

  const std::size_t warm_up = std::min<std::size_t>(30, timeline.resident.size() / 6);
  const std::size_t at_warm_up = timeline.resident.empty() ? 0 : timeline.resident[warm_up];
  std::size_t peak = 0;
  for (std::size_t i = warm_up; i < timeline.resident.size(); ++i) peak = std::max(peak, timeline.resident[i]);
  std::printf("memory   : %.1f MiB resident after %zu s of warm-up, at most %.1f MiB afterwards (%zu samples)\n",
              mib(at_warm_up), warm_up, mib(peak), timeline.resident.size());
  double lowest = 1e9;
  for (std::size_t from = warm_up; from + 10 <= timeline.frames.size(); from += 10)
    lowest = std::min(lowest, mean_fps(timeline, from, from + 10));
  const double overall = mean_fps(timeline, warm_up, timeline.frames.size());
  std::printf("frames   : %.2f per second after the warm-up (nominal %.2f), lowest 10-second mean %.2f\n", overall,
              kNominalFps, lowest);

  // Datagrams the kernel dropped (a receive buffer that overflowed while the
  // client was not scheduled, on a loaded machine) are lost like injected
  // ones but were not injected: each count must then lie between what was
  // injected and that plus the kernel's drops. With no kernel drop, exactly.
  auto between = [&](std::uint64_t counted, std::uint64_t low, std::uint64_t high, const std::string& what) {
    const bool exact = kernel_dropped == 0;
    const std::string how = exact ? "exactly " + std::to_string(low)
                                  : std::to_string(low) + " to " + std::to_string(high) + " (the kernel dropped " +
                                        std::to_string(kernel_dropped) + ")";
    check(exact ? counted == low : counted >= low && counted <= high,
          what + ": " + std::to_string(counted) + ", expected " + how);
  };
  const std::uint64_t counted_dropped = drops->dsp_dropped + drops->heartbeat_dropped;
  const std::uint64_t counted_duplicates = drops->dsp_duplicates + drops->heartbeat_duplicates;
  const std::uint64_t counted_received = drops->dsp_received + drops->heartbeat_received;
  const std::uint64_t sequenced = dsp_sent + health_sent - 2;  // the first of each kind is not counted
  between(counted_dropped, sent.lost, sent.lost + kernel_dropped, "lost datagrams counted as dropped");
  between(counted_duplicates, sent.duplicated - std::min(sent.duplicated, kernel_dropped), sent.duplicated,
          "duplicated datagrams counted as duplicates");
  if (kernel_dropped == 0) {
    between(counted_received, sequenced, sequenced, "other datagrams counted as received");
    between(parse_warnings, sent.garbage_sent, sent.garbage_sent,
            "garbage datagrams that raised a parse warning (in full or counted)");
  } else {
    check(counted_received >= sequenced - std::min(sequenced, kernel_dropped) && counted_received <= sequenced,
          "other datagrams counted as received: " + std::to_string(counted_received) + ", expected " +
              std::to_string(sequenced - std::min(sequenced, kernel_dropped)) + " to " + std::to_string(sequenced));
    check(parse_warnings >= sent.garbage_sent - std::min(sent.garbage_sent, kernel_dropped) &&
              parse_warnings <= sent.garbage_sent,
          "garbage datagrams that raised a parse warning (in full or counted): " + std::to_string(parse_warnings) +
              ", expected " + std::to_string(sent.garbage_sent - std::min(sent.garbage_sent, kernel_dropped)) + " to " +
              std::to_string(sent.garbage_sent));
  }
  check(peak <= at_warm_up + (4u << 20), "resident memory flat after the warm-up (within 4 MiB)");
  // The simulator is paced at 1x but needs CPU to draw the scene: on a
  // loaded machine it may send fewer frames than the real sensor would. The
  // client is judged by the frames it was sent.
  const double sent_fps = static_cast<double>(sent.frames) / sent.elapsed_s;
  std::printf("           the simulator sent %.2f frames per second\n", sent_fps);
  check(overall >= 0.95 * sent_fps, "frames delivered at the rate the simulator sent them (within 5%)");
  check(lowest >= 0.9 * kNominalFps, "frames at the sensor's nominal rate in every 10-second window (within 10%)");
}

// As many datagrams as loopback carries: two frames encoded once and sent
// over and over, sequence IDs running on per kind.
struct Flood {
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<bool> heartbeat;
  std::uint64_t sent = 0;
  double elapsed_s = 0;

  Flood() {
    sim::SensorSimulatorConfig sensor;
    sensor.ramps_per_frame = kRampsPerFrame;
    sensor.seed = 3;
    sim::SensorSimulator simulator(sim::Scene::demo(), sensor);
    for (int i = 0; i < 2 * kRampsPerFrame; ++i) {
      const sim::SimulatedPacket& packet = simulator.next();
      std::vector<std::uint8_t> bytes(peltra::kHealthDatagramSize);
      bytes.resize(packet.encode(bytes.data()));
      datagrams.push_back(std::move(bytes));
      heartbeat.push_back(packet.kind == sim::SimulatedPacket::Kind::Health);
    }
  }

  void run(const std::atomic<bool>& stop) {
    auto sender =
        UdpSender::create(MulticastSenderConfig{"127.0.0.1:0", std::string(kGroup) + ":" + std::to_string(kPort), 1});
    if (!sender.ok()) {
      std::printf("cannot open the flood socket: %s\n", sender.error().chain().c_str());
      return;
    }
    std::uint16_t sequence[2] = {0, 0};
    const auto start = Clock::now();
    while (!stop.load(std::memory_order_relaxed)) {
      for (std::size_t i = 0; i < datagrams.size(); ++i) {
        std::vector<std::uint8_t>& d = datagrams[i];
        const std::uint16_t id = sequence[heartbeat[i] ? 1 : 0]++;
        d[1] = static_cast<std::uint8_t>(id & 0xFF);
        d[2] = static_cast<std::uint8_t>(id >> 8);
        if (sender->send(d).ok()) ++sent;
      }
    }
    elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
  }
};

void flood_phase(const Options& options) {
  std::printf("\n== phase 2: %.0f s of flood, then %.0f s of the normal stream\n", options.flood_s, options.recover_s);
  std::fflush(stdout);
  auto client = start_client();
  const auto kernel_before = udp_counters();
  const std::size_t resident_before = resident_bytes();

  Flood flood;
  std::atomic<bool> stop_flood{false};
  std::thread flooder([&] { flood.run(stop_flood); });
  const auto flood_end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.flood_s));
  const Timeline during = watch(*client, [&] { return Clock::now() < flood_end; });
  stop_flood = true;
  flooder.join();
  const auto drops_after_flood = client->client().receiver_drops();
  const auto kernel_after = udp_counters();

  sim::SensorSimulatorConfig sensor;
  sensor.ramps_per_frame = kRampsPerFrame;
  sim::SensorSimulator simulator(sim::Scene::demo(), sensor);
  auto streamer = open_streamer(stream_options(1.0, options.recover_s));
  std::atomic<bool> streaming{true};
  sim::StreamStats recovery;
  std::thread sender([&] {
    recovery = streamer.run(simulator);
    streaming = false;
  });
  const Timeline after = watch(*client, [&] { return streaming.load(); });
  sender.join();
  const bool running = client->is_running();
  client.reset();

  std::size_t peak = resident_before;
  for (std::size_t r : during.resident) peak = std::max(peak, r);
  const std::uint64_t delivered = kernel_after.at("InDatagrams") - kernel_before.at("InDatagrams");
  std::printf(
      "flood    : %llu datagrams sent in %.1f s (%.0f per second), %llu delivered to the socket, "
      "%llu dropped by the kernel\n",
      static_cast<unsigned long long>(flood.sent), flood.elapsed_s,
      flood.elapsed_s > 0 ? static_cast<double>(flood.sent) / flood.elapsed_s : 0.0,
      static_cast<unsigned long long>(delivered),
      static_cast<unsigned long long>(kernel_after.at("InErrors") - kernel_before.at("InErrors")));
  if (drops_after_flood) {
    std::printf("receiver : %llu DSP + %llu heartbeats received, %llu messages dropped by backpressure\n",
                static_cast<unsigned long long>(drops_after_flood->dsp_received),
                static_cast<unsigned long long>(drops_after_flood->heartbeat_received),
                static_cast<unsigned long long>(drops_after_flood->backpressure_dropped));
  }
  std::printf("memory   : %.1f MiB resident before the flood, at most %.1f MiB during it\n", mib(resident_before),
              mib(peak));
  const std::size_t settle = std::min<std::size_t>(5, after.frames.size());
  const double fps = mean_fps(after, settle, after.frames.size());
  std::printf("frames   : %.2f per second after the flood (seconds %zu to %zu of the normal stream)\n", fps, settle,
              after.frames.size());

  const double sent_fps = recovery.elapsed_s > 0 ? static_cast<double>(recovery.frames) / recovery.elapsed_s : 0.0;
  std::printf("           the simulator sent %.2f frames per second (nominal %.2f)\n", sent_fps, kNominalFps);

  check(peak <= resident_before + (64u << 20), "resident memory bounded during the flood (within 64 MiB)");
  check(running, "the client still runs after the flood");
  check(fps >= 0.9 * sent_fps,
        "frames delivered at the rate the simulator sent them once the flood is over (within 10%)");
  check(fps >= 0.9 * kNominalFps && fps <= 1.1 * kNominalFps,
        "frames at the sensor's nominal rate once the flood is over (within 10%)");
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (std::getenv("HALVEX_IN_NETNS") == nullptr) {
    std::fprintf(stderr, "peltra_stress: run it inside scripts/netns.sh (scripts/stress.sh does)\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(options.log).parent_path(), ec);
  {
    // Standard error becomes the log; the descriptor it was copied from is closed again.
    const UniqueFd log_fd(::open(options.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!log_fd.valid() || ::dup2(log_fd.get(), STDERR_FILENO) < 0) {
      std::fprintf(stdout, "peltra_stress: cannot write the log %s\n", options.log.c_str());
      return 1;
    }
  }
  setenv("HALVEX_LOG_STYLE", "never", 1);
  log::init();
  std::printf("peltra_stress: log in %s\n", options.log.c_str());

  faulty_stream_phase(options);
  flood_phase(options);

  std::error_code size_ec;
  const auto log_size = std::filesystem::file_size(options.log, size_ec);
  std::printf("\nlog      : %.1f KiB in all\n", static_cast<double>(log_size) / 1024.0);
  const bool all = std::all_of(g_checks.begin(), g_checks.end(), [](const Check& c) { return c.passed; });
  std::printf("%s\n", all ? "== all stress checks passed" : "== SOME STRESS CHECKS FAILED");
  return all ? 0 : 1;
}
