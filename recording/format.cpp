// Byte forms of the recording headers.
#include "recording/format.h"

#include <chrono>
#include <cstring>
#include <type_traits>

namespace halvex::recording {

namespace {

// Little-endian field access; the offsets are those of the file format.
template <typename T>
void put(std::uint8_t* out, std::size_t offset, T value) noexcept {
  using U = std::make_unsigned_t<T>;
  // Converting to the unsigned type first makes the right shifts well defined, so a negative int32
  // such as -1 writes four 0xFF bytes.
  auto bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // Byte i takes bits 8i to 8i+7, least significant byte first; the value 28 written at offset 4
    // becomes the bytes 1C 00 00 00.
    out[offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
}

// The inverse of put: it rebuilds the value from little-endian bytes in the unsigned type and
// converts back, so negative int32 and int64 fields round-trip through their two's complement
// bits.
template <typename T>
T get(const std::uint8_t* in, std::size_t offset) noexcept {
  using U = std::make_unsigned_t<T>;
  U bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // The inner casts keep the uint16_t case unsigned; otherwise the byte would be promoted to int
    // before the shift.
    bits = static_cast<U>(bits | static_cast<U>(static_cast<U>(in[offset + i]) << (8 * i)));
  }
  return static_cast<T>(bits);
}

}  // namespace

// Example: version 1.2.3 with suffix 0 and kind 2 packs to 0x01020302. Only the low four bits of
// suffix and kind are kept, so no bits spill into the patch byte.
std::uint32_t pack_version(const HalvexVersionWrapper& v) noexcept {
  return static_cast<std::uint32_t>(v.major) << 24 | static_cast<std::uint32_t>(v.minor) << 16 |
         static_cast<std::uint32_t>(v.patch) << 8 | (static_cast<std::uint32_t>(v.suffix) & 0x0F) << 4 |
         (static_cast<std::uint32_t>(v.kind) & 0x0F);
}

HalvexVersionWrapper unpack_version(std::uint32_t packed) noexcept {
  HalvexVersionWrapper v;
  // Each cast to uint8_t keeps only the byte that its shift brings to the bottom.
  v.major = static_cast<std::uint8_t>(packed >> 24);
  v.minor = static_cast<std::uint8_t>(packed >> 16);
  v.patch = static_cast<std::uint8_t>(packed >> 8);
  const std::uint32_t kind = packed & 0x0F;
  // Kind codes 0 to 4 map directly, and codes 5 to 15 become VersionKind::Unknown.
  v.kind = kind <= 4 ? static_cast<VersionKind>(kind) : VersionKind::Unknown;
  // Bit 7 set means a suffix code beyond the known ones.
  v.suffix = (packed & 0x80) == 0 ? static_cast<VersionSuffix>((packed >> 4) & 0x07) : VersionSuffix::None;
  return v;
}

// Writes the four magic bytes at offset 0 and the header size at offset 4, which fills the
// eight-byte prefix.
std::array<std::uint8_t, kDataLogPrefixSize> DataLogPrefix::encode() const noexcept {
  std::array<std::uint8_t, kDataLogPrefixSize> out{};
  std::memcpy(out.data(), magic.data(), magic.size());
  put(out.data(), 4, file_header_size);
  return out;
}

// The magic is copied exactly as read, so callers must test has_valid_magic afterwards.
DataLogPrefix DataLogPrefix::decode(std::span<const std::uint8_t, kDataLogPrefixSize> bytes) noexcept {
  DataLogPrefix p;
  std::memcpy(p.magic.data(), bytes.data(), p.magic.size());
  p.file_header_size = get<std::uint32_t>(bytes.data(), 4);
  return p;
}

Result<DataLogHeader> DataLogHeader::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Refusing a clock set before the epoch keeps created_seconds and the nanosecond remainder
  // non-negative.
  if (since_epoch.count() < 0) {
    return Error("System clock reads earlier than the Unix epoch");
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // The remainder after truncating to whole seconds lies in [0, 1e9), so it fits the int32 field;
  // 1.25 s since the epoch gives seconds 1 and nanos 250000000.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  DataLogHeader h;
  h.created_seconds = seconds.count();
  h.created_nanoseconds = static_cast<std::int32_t>(nanos.count());
  // frame_header_size and total_frames keep their defaults, so total_frames starts at 0.
  h.api_version = pack_version(API_VERSION);
  return h;
}

// Seconds take bytes 0 to 7, then nanoseconds at 8, API version at 12, frame header size at 16,
// and total frames at 20 to 27: exactly kDataLogHeaderSize bytes.
std::array<std::uint8_t, kDataLogHeaderSize> DataLogHeader::encode() const noexcept {
  std::array<std::uint8_t, kDataLogHeaderSize> out{};
  put(out.data(), 0, created_seconds);
  put(out.data(), 8, created_nanoseconds);
  put(out.data(), 12, api_version);
  put(out.data(), 16, frame_header_size);
  put(out.data(), 20, total_frames);
  return out;
}

// Reads the same offsets that encode writes, so decode(encode(h)) equals h for any header.
DataLogHeader DataLogHeader::decode(std::span<const std::uint8_t, kDataLogHeaderSize> bytes) noexcept {
  DataLogHeader h;
  h.created_seconds = get<std::int64_t>(bytes.data(), 0);
  h.created_nanoseconds = get<std::int32_t>(bytes.data(), 8);
  h.api_version = get<std::uint32_t>(bytes.data(), 12);
  h.frame_header_size = get<std::uint32_t>(bytes.data(), 16);
  h.total_frames = get<std::uint64_t>(bytes.data(), 20);
  return h;
}

// The message type is narrowed to the 16-bit record field, and the timestamps are copied from the
// frame rather than from a clock.
FrameLogHeader FrameLogHeader::for_frame(const HalvexHeaderWrapper& frame, std::uint32_t frame_index_log,
                                         std::uint32_t data_size) noexcept {
  FrameLogHeader h;
  h.timestamp_seconds = frame.timestamp_seconds;
  h.timestamp_nanoseconds = frame.timestamp_nanoseconds;
  h.message_version = pack_version(frame.proto_version);
  h.frame_index_log = frame_index_log;
  h.data_size = data_size;
  h.message_type = static_cast<std::uint16_t>(frame.message_type);
  return h;
}

// Example: seconds 2 and nanoseconds 5 give 2000000005. The nanoseconds pass through int64 first,
// so a negative value sign-extends and is subtracted in the wrapped sum.
std::int64_t FrameLogHeader::timestamp_ns() const noexcept {
  // Unsigned arithmetic wraps; signed overflow would be undefined.
  const std::uint64_t ns = static_cast<std::uint64_t>(timestamp_seconds) * 1'000'000'000ULL +
                           static_cast<std::uint64_t>(static_cast<std::int64_t>(timestamp_nanoseconds));
  return static_cast<std::int64_t>(ns);
}

// Offsets 0, 8, 12, 16, 20 and 24; the two-byte message type ends at byte 26, the full
// kFrameLogHeaderSize.
std::array<std::uint8_t, kFrameLogHeaderSize> FrameLogHeader::encode() const noexcept {
  std::array<std::uint8_t, kFrameLogHeaderSize> out{};
  put(out.data(), 0, timestamp_seconds);
  put(out.data(), 8, timestamp_nanoseconds);
  put(out.data(), 12, message_version);
  put(out.data(), 16, frame_index_log);
  put(out.data(), 20, data_size);
  put(out.data(), 24, message_type);
  return out;
}

// Any 26 bytes decode, and no field is range checked here, so readers such as read_message must
// bound data_size themselves.
FrameLogHeader FrameLogHeader::decode(std::span<const std::uint8_t, kFrameLogHeaderSize> bytes) noexcept {
  FrameLogHeader h;
  h.timestamp_seconds = get<std::int64_t>(bytes.data(), 0);
  h.timestamp_nanoseconds = get<std::int32_t>(bytes.data(), 8);
  h.message_version = get<std::uint32_t>(bytes.data(), 12);
  h.frame_index_log = get<std::uint32_t>(bytes.data(), 16);
  h.data_size = get<std::uint32_t>(bytes.data(), 20);
  h.message_type = get<std::uint16_t>(bytes.data(), 24);
  return h;
}

}  // namespace halvex::recording
