// The sensor's datagram format: an 11-byte header, a payload whose layout
// depends on the opcode, and a 2-byte trailer. Parsing is a pure function of
// the datagram bytes and never reads outside them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/error.h"

namespace halvex::peltra {

inline constexpr std::size_t kPacketOverhead = 13;  // 11 header bytes + 2 trailer bytes
inline constexpr std::size_t kDspPayloadSize = 147;
inline constexpr std::size_t kHealthPayloadSize = 264;
inline constexpr std::size_t kSdlPayloadSize = 9;
inline constexpr std::size_t kDspDatagramSize = kDspPayloadSize + kPacketOverhead;        // 160
inline constexpr std::size_t kHealthDatagramSize = kHealthPayloadSize + kPacketOverhead;  // 277

// Unsigned 96-bit count of nanoseconds since the Unix epoch.
struct Timestamp {
  std::uint64_t low = 0;
  std::uint32_t high = 0;

  unsigned __int128 count() const noexcept { return (static_cast<unsigned __int128>(high) << 64) | low; }
  void set_count(unsigned __int128 ns) noexcept {
    low = static_cast<std::uint64_t>(ns);
    high = static_cast<std::uint32_t>(ns >> 64);
  }
  std::uint64_t seconds() const noexcept { return static_cast<std::uint64_t>(count() / 1'000'000'000u); }
  std::uint32_t nanoseconds() const noexcept { return static_cast<std::uint32_t>(count() % 1'000'000'000u); }
  // A time before the epoch sets 0.
  void set_from_systemtime(std::chrono::system_clock::time_point t) noexcept;
  bool operator==(const Timestamp&) const = default;
};

struct PeakRecord {
  std::uint16_t nme = 0;       // noise mean estimate; 0 marks an unusable peak
  std::uint16_t bin = 0;       // FFT bin of the peak
  std::uint32_t mag_prev = 0;  // magnitude at bin - 1
  std::uint32_t mag_peak = 0;  // magnitude at the peak bin; 0 marks an unusable peak
  std::uint32_t mag_next = 0;  // magnitude at bin + 1
  bool operator==(const PeakRecord&) const = default;
};

// One frequency ramp: the eight channels' peaks and the beam settings.
struct DspMessage {
  Timestamp timestamp;
  std::uint16_t ramp_count = 0;
  std::uint8_t laser_waveform = 0;  // 0 up, 1 down
  std::int16_t beamsteer = 0;       // 0.002 degree units
  std::uint8_t switch_setting = 0;  // 0..15
  std::uint8_t mirror_dir = 0;
  std::array<PeakRecord, 8> peaks{};

  // Decodes exactly kDspPayloadSize bytes; encodes into the same layout.
  static DspMessage decode(const std::uint8_t* payload) noexcept;
  void encode(std::uint8_t* payload) const noexcept;
  bool operator==(const DspMessage&) const = default;
};

// The heartbeat, once per frame, with an embedded DSP message.
struct HealthMessage {
  std::array<std::uint8_t, 92> status{};
  std::uint64_t frame_count = 0;
  std::uint64_t ramps = 0;
  std::uint32_t total_drops_count = 0;
  std::array<std::uint8_t, 5> reserved{};  // bytes 112..116, not interpreted
  DspMessage dsp;

  static HealthMessage decode(const std::uint8_t* payload) noexcept;
  void encode(std::uint8_t* payload) const noexcept;
  bool operator==(const HealthMessage&) const = default;
};

struct SdlMessage {
  std::array<std::uint8_t, 7> field0{};
  std::uint16_t field1 = 0;
  bool operator==(const SdlMessage&) const = default;
};

// Opcodes 1..3 keep their payload as raw bytes.
struct Opcode1 {
  std::vector<std::uint8_t> payload;
};
struct Opcode2 {
  std::vector<std::uint8_t> payload;
};
struct Opcode3 {
  std::vector<std::uint8_t> payload;
};

struct PeltraUdpPacket {
  std::variant<Opcode1, Opcode2, Opcode3, DspMessage, HealthMessage, SdlMessage> payload;
  std::uint8_t opcode = 0;
  std::uint16_t sequence_id = 0;
  std::array<std::uint8_t, 8> header_bytes{};  // bytes 3..10, passed through
  std::uint16_t trailer = 0;

  static Result<PeltraUdpPacket> parse(std::span<const std::uint8_t> bytes);
};

// Writes a whole datagram (header, payload, trailer) for a DSP or heartbeat
// message; used by the simulator and tests. Returns the datagram length.
std::size_t encode_dsp_datagram(const DspMessage& msg, std::uint16_t sequence_id, std::uint8_t* out) noexcept;
std::size_t encode_health_datagram(const HealthMessage& msg, std::uint16_t sequence_id, std::uint8_t* out) noexcept;

// Missed values of a counter that runs 0..max and restarts at 0.
// Absent (std::nullopt) for a repeat (current == previous).
Result<std::optional<std::uint16_t>> count_drops_with_max(std::uint16_t previous, std::uint16_t current,
                                                          std::uint16_t max);

}  // namespace halvex::peltra
