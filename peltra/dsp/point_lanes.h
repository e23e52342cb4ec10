// What the AVX2 point kernel reads for one ramp pair: the sixteen peaks and
// the parameters resolved into plain values (no optionals, no containers),
// so that the kernel's file, built for AVX2, calls no inline function that
// other files share and no AVX2 instruction can reach code that runs before
// the CPU check.
#pragma once

#include <cstdint>

#include "frame/point.h"
#include "peltra/contract/packet.h"

namespace halvex::peltra::detail {

struct PairLanes {
  const PeakRecord* up = nullptr;                 // the up-ramp's eight peaks, by channel
  const PeakRecord* down = nullptr;               // the down-ramp's eight peaks
  DspDropReason mismatch = DspDropReason::Valid;  // shared by the eight channels
  std::int32_t complex[8] = {};                   // -1 for a complex (IQ) channel, 0 for a real one
  bool use_snr_threshold = false;
  float snr_threshold = 0;
  // Range, radial velocity, azimuth, elevation. An absent limit is the
  // infinity on its side: nothing lies strictly beyond it, NaN included.
  float bound_min[4] = {};
  float bound_max[4] = {};
  const float* coefficients = nullptr;  // 128 rows of c0, c1, c2; null: no velocity correction
  float velocity_factor = 0;
  float theta = 0;  // the azimuth in degrees, for the correction polynomial
  float azimuth = 0;
  std::uint16_t azimuth_idx = 0;
  std::uint8_t switch_setting = 0;
  float two_bandwidth = 0;
  float fov = 0;
  float row_step = 0;
  const float* refl_scale = nullptr;  // 128 factors, by row
  bool force_positive_range = false;
};

// The eight points of the pair, channel by channel, as eight AVX2 lanes.
// Built for AVX2 in its own file; call only after the CPU check.
void process_pair_lanes_avx2(const PairLanes& in, Point* out) noexcept;

}  // namespace halvex::peltra::detail
