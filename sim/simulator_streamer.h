// Streams a SensorSimulator's datagrams over UDP at the sensor's pace (one
// ramp every 16,384 ns, scaled by a speed factor), in bursts timed from the
// monotonic clock, with optional loss, duplicates and garbage datagrams, and
// a deterministic loss of the last ramp of every Nth frame.
//
// Multicast leaves through the interface given by `interface_addr`
// (IP_MULTICAST_IF, default 127.0.0.1), so outside a private network
// namespace the stream stays on the loopback interface.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "core/error.h"
#include "sim/sensor_simulator.h"
#include "udp/udp_sender.h"

namespace halvex::sim {

struct StreamOptions {
  std::string destination = "224.0.0.0:5678";  // IPv4 address and port, multicast or unicast
  std::string interface_addr = "127.0.0.1";    // outgoing interface for multicast
  std::uint8_t ttl = 1;
  double speed = 1.0;                // sensor time per wall time; 0 sends unpaced
  std::uint64_t frames = 0;          // stop after this many whole frames (0: no limit)
  double duration_s = 0;             // stop after this much wall time (0: no limit)
  double loss_probability = 0;       // per datagram: not sent (its sequence ID is used up)
  double duplicate_probability = 0;  // per datagram: sent twice
  double garbage_probability = 0;    // per datagram: followed by a datagram of random bytes that never parses
  // Every Nth frame (the Nth, 2Nth, ...) loses its last ramp, so that the
  // frame's end is only seen when the next frame starts (0: never).
  std::uint64_t drop_last_ramp_every = 0;
  std::uint32_t seed = 1;
  std::chrono::microseconds burst_interval{1000};
};

struct StreamStats {
  std::uint64_t datagrams_sent = 0;  // everything that left, duplicates and garbage included
  std::uint64_t dsp_sent = 0;
  std::uint64_t health_sent = 0;
  std::uint64_t lost = 0;  // random loss and dropped last ramps
  std::uint64_t last_ramps_dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t garbage_sent = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t ramps = 0;   // ramps generated (sent or lost)
  std::uint64_t frames = 0;  // whole frames generated
  std::uint64_t bytes = 0;
  double elapsed_s = 0;
};

class SimulatorStreamer {
 public:
  // Opens the sending socket.
  static Result<SimulatorStreamer> open(const StreamOptions& options);

  // Streams until the frame or time limit is reached or `stop` becomes true.
  // Blocks the calling thread.
  StreamStats run(SensorSimulator& simulator, const std::atomic<bool>* stop = nullptr);

  const StreamOptions& options() const noexcept { return options_; }

 private:
  SimulatorStreamer(UdpSender sender, StreamOptions options)
      : sender_(std::move(sender)), options_(std::move(options)) {}

  UdpSender sender_;
  StreamOptions options_;
};

}  // namespace halvex::sim
