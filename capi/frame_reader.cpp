// The C frame reader: header fields, points and configuration text of a
// serialised HalvexFrame, for callers without Cap'n Proto.
//
// Cap'n Proto's reader does the bounds checking (segment table, every
// pointer, list sizes against their segment); this file only walks the
// fields it validated. Points are copied straight out of the list's bytes
// when its elements carry the whole PointData data section, whose layout
// HalvexPoint shares, so reading points costs about a memcpy.
#include "halvex/frame_reader.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>

#include <capnp/any.h>
#include <capnp/serialize.h>
#include <kj/array.h>

#include "capi/entry_point.h"
#include "core/utf8.h"
#include "frame/limits.h"
#include "frame/schema/halvex_frame.capnp.h"
#include "frame/wrappers.h"

namespace {

using halvex::schema::HalvexFrame;

static_assert(HALVEX_FRAME_MAX_POINTS == halvex::kMaxFramePoints);
// HalvexPoint is PointData's data section (little-endian) plus a zeroed tail.
static_assert(offsetof(HalvexPoint, time_offset_ns) == offsetof(halvex::PointDataWrapper, nanosecs_since_frame));
static_assert(offsetof(HalvexPoint, point_index) == offsetof(halvex::PointDataWrapper, point_index));
static_assert(offsetof(HalvexPoint, x) == offsetof(halvex::PointDataWrapper, x));
static_assert(offsetof(HalvexPoint, min_ramp_snr) == offsetof(halvex::PointDataWrapper, min_ramp_snr));
static_assert(offsetof(HalvexPoint, drop_reason) == offsetof(halvex::PointDataWrapper, drop_reason));
static_assert(offsetof(HalvexPoint, reserved) == halvex::kPointDataBytes);
static_assert(sizeof(HalvexPoint) == 44);

constexpr std::size_t kWordBytes = sizeof(capnp::word);

// Every read below touches each part of the message once, so the reader's
// traversal limit guards nothing but lists of zero-sized elements, which
// claim elements without carrying their bytes. Letting those through to the
// point-count check reports them as what they are: too many points.
constexpr std::uint64_t kTraversalAllowance = std::uint64_t{1} << 30;

// The frame's root, read from caller's bytes that may be unaligned.
class FrameBytes {
 public:
  FrameBytes(const std::uint8_t* bytes, std::size_t length) {
    const std::size_t whole_words = length / kWordBytes;
    if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(capnp::word) == 0) {
      words_ = kj::arrayPtr(reinterpret_cast<const capnp::word*>(bytes), whole_words);
    } else {
      // Bounded by the caller's own length.
      aligned_copy_ = kj::heapArray<capnp::word>(whole_words);
      std::memcpy(aligned_copy_.begin(), bytes, whole_words * kWordBytes);
      words_ = aligned_copy_.asPtr();
    }
    capnp::ReaderOptions options;
    options.traversalLimitInWords = whole_words + kTraversalAllowance;
    reader_.emplace(words_, options);
  }

  HalvexFrame::Reader root() { return reader_->getRoot<HalvexFrame>(); }

 private:
  kj::Array<capnp::word> aligned_copy_;
  kj::ArrayPtr<const capnp::word> words_;
  std::optional<capnp::FlatArrayMessageReader> reader_;
};

// Runs `read` on the frame's root, turning every failure into a code: Cap'n
// Proto's (a kj::Exception) for bytes that are no frame, and allocation
// failure, where the input was not a frame we can hold.
template <typename Read>
std::int32_t with_frame(const std::uint8_t* bytes, std::size_t length, Read&& read) noexcept {
  if (bytes == nullptr) return HALVEX_FRAME_ERROR_NULL_ARGUMENT;
  return halvex::capi::fenced(HALVEX_FRAME_ERROR_MALFORMED, [&]() -> std::int32_t {
    FrameBytes frame(bytes, length);
    return read(frame.root());
  });
}

HalvexFrameVersion to_c(halvex::schema::HalvexVersion::Reader v) {
  const std::uint8_t kind_and_suffix = v.getKindAndSuffix();
  return HalvexFrameVersion{v.getMajor(), v.getMinor(), v.getPatch(), static_cast<std::uint8_t>(kind_and_suffix >> 4),
                            static_cast<std::uint8_t>(kind_and_suffix & 0x0f)};
}

// The point list, or an error code when it holds too many points.
std::int32_t checked_points(HalvexFrame::Reader root, capnp::List<halvex::schema::PointData>::Reader& points) {
  points = root.getPoints();
  return points.size() > HALVEX_FRAME_MAX_POINTS ? HALVEX_FRAME_ERROR_TOO_MANY_POINTS : HALVEX_FRAME_OK;
}

void copy_points_by_field(capnp::List<halvex::schema::PointData>::Reader list, HalvexPoint* out) {
  for (unsigned i = 0; i < list.size(); ++i) {
    const auto p = list[i];
    out[i] = HalvexPoint{p.getNanosecsSinceFrame(),
                         p.getPointIndex(),
                         p.getX(),
                         p.getY(),
                         p.getZ(),
                         p.getRadialVel(),
                         p.getSnrLinear(),
                         p.getCalibratedReflectance(),
                         p.getNoiseMeanEstimate(),
                         p.getMinRampSnr(),
                         static_cast<std::uint16_t>(p.getDropReason()),
                         0};
  }
}

void copy_points(capnp::List<halvex::schema::PointData>::Reader list, HalvexPoint* out) {
  const unsigned n = list.size();
  if (n == 0) return;
  const capnp::AnyList::Reader any(list);
  const kj::ArrayPtr<const kj::byte> first = capnp::AnyStruct::Reader(list[0]).getDataSection();
  if constexpr (std::endian::native == std::endian::little) {
    if (any.getElementSize() == capnp::ElementSize::INLINE_COMPOSITE && first.size() >= halvex::kPointDataBytes) {
      // Elements of a struct list lie at a fixed stride (data and pointer
      // sections), all inside the list the reader bounds-checked.
      const std::ptrdiff_t stride =
          n > 1 ? capnp::AnyStruct::Reader(list[1]).getDataSection().begin() - first.begin() : 0;
      const kj::byte* element = first.begin();
      for (unsigned i = 0; i < n; ++i, element += stride) {
        // The two bytes after the drop reason are padding of the data
        // section (or a newer writer's field): copied, then cleared.
        std::memcpy(&out[i], element, sizeof(HalvexPoint));
        out[i].reserved = 0;
      }
      return;
    }
  }
  // Elements written by an older or foreign writer: fields it lacks read as 0.
  copy_points_by_field(list, out);
}

}  // namespace

extern "C" {

HALVEX_EXPORT int32_t halvex_frame_read_info(const uint8_t* bytes, size_t length, HalvexFrameInfo* info) {
  if (info == nullptr) return HALVEX_FRAME_ERROR_NULL_ARGUMENT;
  return with_frame(bytes, length, [info](HalvexFrame::Reader root) {
    capnp::List<halvex::schema::PointData>::Reader points;
    if (const std::int32_t code = checked_points(root, points); code != HALVEX_FRAME_OK) return code;
    const auto header = root.getHeader();
    const auto timestamp = header.getTimestamp();
    HalvexFrameInfo out{};
    out.timestamp_seconds = timestamp.getSeconds();
    out.timestamp_nanoseconds = timestamp.getNanoseconds();
    out.frame_index = header.getFrameIndex();
    out.message_type = static_cast<std::uint16_t>(header.getMessageType());
    out.device_number = header.getDeviceNumber();
    out.device_type = header.getDeviceType();
    out.proto_version = to_c(header.getProtoVersion());
    out.api_version = to_c(header.getApiVersion());
    out.firmware_version = to_c(header.getFirmwareVersion());
    out.hdl_version = to_c(header.getHdlVersion());
    out.point_count = points.size();
    out.config_length = root.getConfig().getFullConfig().size();
    *info = out;
    return static_cast<std::int32_t>(HALVEX_FRAME_OK);
  });
}

HALVEX_EXPORT int32_t halvex_frame_read_points(const uint8_t* bytes, size_t length, HalvexPoint* points,
                                               size_t capacity, size_t* count) {
  if (count == nullptr || (points == nullptr && capacity != 0)) return HALVEX_FRAME_ERROR_NULL_ARGUMENT;
  return with_frame(bytes, length, [&](HalvexFrame::Reader root) {
    capnp::List<halvex::schema::PointData>::Reader list;
    if (const std::int32_t code = checked_points(root, list); code != HALVEX_FRAME_OK) return code;
    *count = list.size();
    if (points == nullptr) return static_cast<std::int32_t>(HALVEX_FRAME_OK);
    if (capacity < list.size()) return static_cast<std::int32_t>(HALVEX_FRAME_ERROR_BUFFER_TOO_SMALL);
    copy_points(list, points);
    return static_cast<std::int32_t>(HALVEX_FRAME_OK);
  });
}

HALVEX_EXPORT int32_t halvex_frame_read_config(const uint8_t* bytes, size_t length, char* text, size_t capacity,
                                               size_t* text_length) {
  if (text_length == nullptr || (text == nullptr && capacity != 0)) return HALVEX_FRAME_ERROR_NULL_ARGUMENT;
  return with_frame(bytes, length, [&](HalvexFrame::Reader root) {
    const capnp::Text::Reader config = root.getConfig().getFullConfig();
    if (!halvex::is_valid_utf8(std::string_view(config.begin(), config.size()))) {
      return static_cast<std::int32_t>(HALVEX_FRAME_ERROR_MALFORMED);
    }
    *text_length = config.size();
    if (text == nullptr) return static_cast<std::int32_t>(HALVEX_FRAME_OK);
    if (capacity <= config.size()) return static_cast<std::int32_t>(HALVEX_FRAME_ERROR_BUFFER_TOO_SMALL);
    std::memcpy(text, config.begin(), config.size());
    text[config.size()] = '\0';
    return static_cast<std::int32_t>(HALVEX_FRAME_OK);
  });
}

HALVEX_EXPORT const char* halvex_frame_error_string(int32_t code) {
  switch (code) {
    case HALVEX_FRAME_OK:
      return "success";
    case HALVEX_FRAME_ERROR_NULL_ARGUMENT:
      return "a required argument is null";
    case HALVEX_FRAME_ERROR_MALFORMED:
      return "the bytes are not a well-formed HalvexFrame message";
    case HALVEX_FRAME_ERROR_TOO_MANY_POINTS:
      return "the frame has more than 4194304 points";
    case HALVEX_FRAME_ERROR_BUFFER_TOO_SMALL:
      return "the buffer is smaller than the frame's contents";
    default:
      return "unknown result code";
  }
}

}  // extern "C"
