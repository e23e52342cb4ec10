// Unit factors and the sensor's timing, shared by the decoder, the point
// generation, the frame accessors and the simulators, which must all agree
// to the last bit.
#pragma once

#include <cstdint>

namespace halvex {

// Angle factors in single precision, the values the sensor's own point
// generation uses (kDegToRad has the bit pattern 0x3C8EFA35), not the
// correctly rounded ones: points match the sensor's to the bit.
inline constexpr float kDegToRad = 0.017453292f;
inline constexpr float kRadToDeg = 57.29578f;

// One ramp every 16384 ns: a point's time within its frame is its ramp
// count times this, and a simulator paces its datagrams by it.
inline constexpr std::int64_t kRampPeriodNs = 16'384;

}  // namespace halvex
