// The worlds the motion tests drive through: a road with traffic moving in
// several directions (about 30 % of the points), and one long vehicle
// alongside the sensor that fills nearly half of the view.
#pragma once

#include <random>

#include "tests/motion/drive.h"

namespace halvex::motion::testing {

// Traffic at `phase` (0..1) of its passage: an oncoming car, a lorry ahead
// going the same way, a van crossing, a cyclist moving diagonally, a car
// pulling out ahead (mostly Doppler-blind: it moves across the view).
inline World traffic(double phase) {
  World w;
  w.boxes = {
      {{22 + 3 * phase, -3.5, -0.4}, {2.3, 1.0, 1.1}, {-14, 0, 0}},
      {{14 + 2 * phase, 3.2, 0.3}, {4.0, 1.3, 1.8}, {12, 0, 0}},
      {{18, -2 + 2 * phase, -0.4}, {1.2, 2.5, 1.1}, {0, 4, 0}},
      {{9, 1.5, -0.6}, {1.0, 0.4, 0.9}, {3, -1.5, 0}},
      {{30, -1 + phase, -0.5}, {2.0, 1.0, 1.0}, {0.5, 5, 0}},
  };
  return w;
}

// A long vehicle alongside on the right, moving a little slower than the
// sensor, at `phase` (0..1) of its passage.
inline World alongside(double phase) {
  World w;
  w.boxes = {{{14 - 2 * phase, -2.2, 1.5}, {16, 1.4, 3.0}, {10, 0, 0}}};
  return w;
}

struct TrafficFrame {
  DriveFrame frame;
};

// Frame k of a drive through traffic: the sensor's velocity and the traffic's
// phase differ from frame to frame; velocity noise of `noise` m/s.
inline TrafficFrame traffic_frame(int k, double noise) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(k) * 7919 + 13);
  std::uniform_real_distribution<double> unit(0, 1);
  const Ego ego{{5 + 20 * unit(rng), -1.5 + 3 * unit(rng), -0.3 + 0.6 * unit(rng)}};
  return {
      drive_frame(traffic(unit(rng)), ego, Scan{.velocity_noise = noise, .seed = static_cast<std::uint32_t>(k + 1)})};
}

}  // namespace halvex::motion::testing
