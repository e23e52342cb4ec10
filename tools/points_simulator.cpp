// Sends a synthetic point stream as PointGroup datagrams, for trying the
// points client without a sensor. By default the multicast stream leaves
// through 127.0.0.1, so it stays on this machine.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "sim/point_simulator.h"

namespace {

// Handed to run_point_simulator at the end of main as its stop flag and set from the
// SIGINT/SIGTERM handler; it is atomic so the handler's write and the sending loop's reads need no
// lock.
std::atomic<bool> g_stop{false};

// Does nothing but store the flag, which keeps the handler within what may safely run in signal
// context.
void on_signal(int) { g_stop = true; }

constexpr const char* kUsage = R"(usage: points_simulator [options]

Sends a curved wall as a stream of PointGroup datagrams.

  --group ADDR        destination group (or unicast address)   [224.0.0.1]
  --port N            destination port                         [5678]
  --interface ADDR    outgoing interface for multicast         [127.0.0.1]
  --ttl N             multicast time-to-live                   [1]
  --rate N            groups per second (7813 = 250,000 pts/s) [7813]
  --frames N          frames to send, 0 = until interrupted    [0]
  --groups-per-frame N                                         [90]
  --trailing-groups N groups of the next frame sent after the
                      last whole one (completes it)            [2]
  --loss P            probability that a group is lost         [0]
  --noise P           probability that a point is noise        [0]
  --range M           wall distance in metres                  [10]
  --first-frame N     index of the first frame                 [0]
  --seed N            random seed                              [1]
  --quiet             print nothing
)";

// True only when the whole of `text` is a number: strtod must consume at least one character (end
// != text) and stop at the terminating NUL, so "12x" and "" both fail. Forms strtod accepts, such
// as "1e3", pass; the caller rejects negatives.
bool parse_number(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  halvex::sim::PointSimulatorConfig scene;
  std::string interface_addr = "127.0.0.1";
  std::uint32_t ttl = 1;
  halvex::sim::PointSimulatorRun run;
  std::string group = "224.0.0.1";
  double port = 5678;
  double groups_per_frame = 90;
  bool quiet = false;

  // Every option except --help and --quiet takes the next argument as its value. Values are parsed
  // as doubles and range-checked per option before any cast, so "--port 5678.9" becomes port 5678.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--quiet") {
      quiet = true;
      continue;
    }
    // An option given last with no value ends with status 2 before argv[++i] would read past the
    // end of argv.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n%s", argv[i], kUsage);
      return 2;
    }
    const char* value = argv[++i];
    double number = 0;
    // Negative numbers count as non-numeric, so every numeric option shares the zero floor;
    // --group and --interface take text and ignore this flag.
    const bool numeric = parse_number(value, number) && number >= 0;
    if (arg == "--group") {
      group = value;
    } else if (arg == "--interface") {
      interface_addr = value;
    } else if (!numeric) {
      std::fprintf(stderr, "invalid value for %s: %s\n%s", argv[i - 1], value, kUsage);
      return 2;
    } else if (arg == "--port" && number <= 65535) {
      port = number;
    } else if (arg == "--ttl" && number <= 255) {
      ttl = static_cast<std::uint32_t>(number);
    } else if (arg == "--rate" && number > 0) {
      run.groups_per_second = number;
    } else if (arg == "--frames") {
      run.frames = static_cast<std::uint64_t>(number);
    } else if (arg == "--trailing-groups" && number <= 65536) {
      run.trailing_groups = static_cast<std::uint32_t>(number);
    } else if (arg == "--groups-per-frame" && number >= 2 && number <= 65536) {
      groups_per_frame = number;
    } else if (arg == "--loss" && number <= 1) {
      scene.loss = number;
    } else if (arg == "--noise" && number <= 1) {
      scene.noise = number;
    } else if (arg == "--range" && number > 0) {
      scene.wall_range = static_cast<float>(number);
    } else if (arg == "--first-frame" && number <= 4294967295.0) {
      scene.first_frame_index = static_cast<std::uint32_t>(number);
    } else if (arg == "--seed" && number <= 4294967295.0) {
      scene.seed = static_cast<std::uint32_t>(number);
    } else {
      std::fprintf(stderr, "invalid option or value: %s %s\n%s", argv[i - 1], value, kUsage);
      return 2;
    }
  }
  // Columns of two groups (eight elevation steps per channel).
  scene.groups_per_column = 2;
  // Integer division drops an odd remainder: --groups-per-frame 91 gives 45 columns of two groups,
  // that is 90 groups.
  scene.columns_per_frame = static_cast<std::uint32_t>(groups_per_frame) / 2;
  const std::string destination = fmt::format("{}:{}", group, static_cast<unsigned>(port));

  auto sender = halvex::UdpSender::create_via(interface_addr, destination, ttl);
  // Failing to create the sender, e.g. for an unparsable address, ends with status 1 and the error
  // chain, before any signal handler is installed.
  if (!sender) {
    std::fprintf(stderr, "points_simulator: %s\n", sender.error().chain().c_str());
    return 1;
  }
  // Handlers are installed only once the sender exists; from here on, an interrupt ends the run
  // through g_stop instead of killing the process, so the summary below still prints.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  halvex::sim::PointGroupGenerator generator(scene);
  if (!quiet) {
    std::printf("sending %u groups per frame to %s at %.0f groups/s\n", generator.groups_per_frame(),
                destination.c_str(), run.groups_per_second);
    std::fflush(stdout);
  }
  const auto stats = halvex::sim::run_point_simulator(generator, *sender, run, g_stop);
  if (!quiet) {
    std::printf("sent %llu groups, lost %llu on purpose, %llu send errors\n",
                static_cast<unsigned long long>(stats.groups_sent), static_cast<unsigned long long>(stats.groups_lost),
                static_cast<unsigned long long>(stats.send_errors));
  }
  // Groups dropped on purpose through --loss do not affect the exit status; only send errors do.
  return stats.send_errors == 0 ? 0 : 1;
}
