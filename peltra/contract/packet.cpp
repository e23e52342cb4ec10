// Parsing and encoding of the sensor's datagrams. Every read is bounds-checked
// against the datagram length before it happens.
#include "peltra/contract/packet.h"

#include <cstring>

namespace halvex::peltra {

namespace {

// memcpy lets p be unaligned. The caller must guarantee sizeof(T) readable bytes at p, because
// nothing here checks a length.
template <typename T>
T load_le(const std::uint8_t* p) noexcept {
  T value;
  std::memcpy(&value, p, sizeof value);  // x86-64 is little-endian, as is the wire
  return value;
}

template <typename T>
void store_le(std::uint8_t* p, T value) noexcept {
  std::memcpy(p, &value, sizeof value);
}

// The header is opcode (1) + sequence id (2) + 8 pass-through bytes = 11. Peaks start at 19 in the
// DSP payload: timestamp 12 + ramp_count 2 + waveform 1 + beamsteer 2 + switch 1 + mirror 1. Eight
// 16-byte peaks end at 19 + 128 = 147 = kDspPayloadSize.
constexpr std::size_t kHeaderSize = 11;
constexpr std::size_t kPeaksOffset = 19;
constexpr std::size_t kPeakSize = 16;
// Status 92 + frame_count 8 + ramps 8 + drops 4 + reserved 5 = 117. Adding the 147-byte DSP
// message gives 264 = kHealthPayloadSize.
constexpr std::size_t kEmbeddedDspOffset = 117;

// Expects the payload already written at out + 11. Adds the header and a zero trailer around it.
// out must hold payload_size + 13 bytes, e.g. 147 + 13 = 160 for DSP.
std::size_t encode_datagram(std::uint8_t opcode, std::uint16_t sequence_id, std::size_t payload_size,
                            std::uint8_t* out) noexcept {
  out[0] = opcode;
  store_le<std::uint16_t>(out + 1, sequence_id);
  std::memset(out + 3, 0, 8);
  store_le<std::uint16_t>(out + kHeaderSize + payload_size, 0);
  return payload_size + kPacketOverhead;
}

}  // namespace

// Times before the epoch clamp to 0. The product is formed in 128 bits so it cannot overflow. For
// example, 1.5 s after the epoch gives 1 s and 500000000 ns, so the count is 1500000000.
void Timestamp::set_from_systemtime(std::chrono::system_clock::time_point t) noexcept {
  const auto since_epoch = t.time_since_epoch();
  if (since_epoch.count() < 0) {
    set_count(0);
    return;
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  set_count(static_cast<unsigned __int128>(secs.count()) * 1'000'000'000u +
            static_cast<unsigned __int128>(sub.count()));
}

// Reads exactly 147 bytes from p. parse checks the size before calling.
DspMessage DspMessage::decode(const std::uint8_t* p) noexcept {
  DspMessage m;
  m.timestamp.low = load_le<std::uint64_t>(p);
  m.timestamp.high = load_le<std::uint32_t>(p + 8);
  m.ramp_count = load_le<std::uint16_t>(p + 12);
  m.laser_waveform = p[14];
  m.beamsteer = load_le<std::int16_t>(p + 15);
  m.switch_setting = p[17];
  m.mirror_dir = p[18];
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint8_t* q = p + kPeaksOffset + kPeakSize * i;
    PeakRecord& peak = m.peaks[i];
    peak.nme = load_le<std::uint16_t>(q);
    peak.bin = load_le<std::uint16_t>(q + 2);
    peak.mag_prev = load_le<std::uint32_t>(q + 4);
    peak.mag_peak = load_le<std::uint32_t>(q + 8);
    peak.mag_next = load_le<std::uint32_t>(q + 12);
  }
  return m;
}

void DspMessage::encode(std::uint8_t* p) const noexcept {
  store_le(p, timestamp.low);
  store_le(p + 8, timestamp.high);
  store_le(p + 12, ramp_count);
  p[14] = laser_waveform;
  store_le(p + 15, beamsteer);
  p[17] = switch_setting;
  p[18] = mirror_dir;
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint8_t* q = p + kPeaksOffset + kPeakSize * i;
    const PeakRecord& peak = peaks[i];
    store_le(q, peak.nme);
    store_le(q + 2, peak.bin);
    store_le(q + 4, peak.mag_prev);
    store_le(q + 8, peak.mag_peak);
    store_le(q + 12, peak.mag_next);
  }
}

// Status and reserved bytes are copied raw. Only the counters and the embedded DSP message at 117
// are decoded.
HealthMessage HealthMessage::decode(const std::uint8_t* p) noexcept {
  HealthMessage m;
  std::memcpy(m.status.data(), p, m.status.size());
  m.frame_count = load_le<std::uint64_t>(p + 92);
  m.ramps = load_le<std::uint64_t>(p + 100);
  m.total_drops_count = load_le<std::uint32_t>(p + 108);
  std::memcpy(m.reserved.data(), p + 112, m.reserved.size());
  m.dsp = DspMessage::decode(p + kEmbeddedDspOffset);
  return m;
}

void HealthMessage::encode(std::uint8_t* p) const noexcept {
  std::memcpy(p, status.data(), status.size());
  store_le(p + 92, frame_count);
  store_le(p + 100, ramps);
  store_le(p + 108, total_drops_count);
  std::memcpy(p + 112, reserved.data(), reserved.size());
  dsp.encode(p + kEmbeddedDspOffset);
}

// The 13-byte minimum is checked before any header or trailer read. The trailer is the last two
// bytes, so a 160-byte datagram has a 147-byte payload.
Result<PeltraUdpPacket> PeltraUdpPacket::parse(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < kPacketOverhead) {
    return Error::format("Packet too small: expected at least {} bytes, got {}", kPacketOverhead, n);
  }
  PeltraUdpPacket packet;
  const std::uint8_t* data = bytes.data();
  packet.opcode = data[0];
  packet.sequence_id = load_le<std::uint16_t>(data + 1);
  std::memcpy(packet.header_bytes.data(), data + 3, packet.header_bytes.size());
  packet.trailer = load_le<std::uint16_t>(data + n - 2);
  const std::uint8_t* payload = data + kHeaderSize;
  const std::size_t payload_size = n - kPacketOverhead;

  auto size_mismatch = [&](const char* kind, std::size_t expected) {
    return Error::format("Payload size mismatch for {}: expected {} bytes, got {}", kind, expected, payload_size);
  };
  // Opcodes 1..3 accept any payload length, even zero. Opcodes 4..6 require the exact size before
  // decoding, so their decoders never run past the datagram.
  switch (packet.opcode) {
    case 1:
      packet.payload = Opcode1{{payload, payload + payload_size}};
      break;
    case 2:
      packet.payload = Opcode2{{payload, payload + payload_size}};
      break;
    case 3:
      packet.payload = Opcode3{{payload, payload + payload_size}};
      break;
    case 4:
      if (payload_size != kDspPayloadSize) return size_mismatch("Dsp", kDspPayloadSize);
      packet.payload = DspMessage::decode(payload);
      break;
    case 5:
      if (payload_size != kHealthPayloadSize) return size_mismatch("Health", kHealthPayloadSize);
      packet.payload = HealthMessage::decode(payload);
      break;
    case 6: {
      if (payload_size != kSdlPayloadSize) return size_mismatch("Sdl", kSdlPayloadSize);
      SdlMessage sdl;
      // field0 is bytes 0..6 and field1 is bytes 7..8, matching the 9-byte payload.
      std::memcpy(sdl.field0.data(), payload, sdl.field0.size());
      sdl.field1 = load_le<std::uint16_t>(payload + 7);
      packet.payload = sdl;
      break;
    }
    default:
      return Error::format("Invalid opcode: 0x{:02x}", packet.opcode);
  }
  return packet;
}

// out must hold 160 bytes. The payload is written first, at offset 11, and the header and trailer
// go around it.
std::size_t encode_dsp_datagram(const DspMessage& msg, std::uint16_t sequence_id, std::uint8_t* out) noexcept {
  msg.encode(out + kHeaderSize);
  return encode_datagram(4, sequence_id, kDspPayloadSize, out);
}

std::size_t encode_health_datagram(const HealthMessage& msg, std::uint16_t sequence_id, std::uint8_t* out) noexcept {
  msg.encode(out + kHeaderSize);
  return encode_datagram(5, sequence_id, kHealthPayloadSize, out);
}

// Both values must be at most max. For example, 5 then 8 gives 2 (6 and 7 missed), and 5 then 6
// gives 0. With max 10, 9 then 1 wraps to (10 − 9) + 1 = 2 (10 and 0 missed).
Result<std::optional<std::uint16_t>> count_drops_with_max(std::uint16_t previous, std::uint16_t current,
                                                          std::uint16_t max) {
  if (previous > max) return Error::format("previous value {} exceeds max {}", previous, max);
  if (current > max) return Error::format("current value {} exceeds max {}", current, max);
  if (current == previous) return std::optional<std::uint16_t>();
  if (current > previous) return std::optional<std::uint16_t>(static_cast<std::uint16_t>(current - previous - 1));
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>((max - previous) + current));
}

}  // namespace halvex::peltra
