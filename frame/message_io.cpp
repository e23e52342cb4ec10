// Whole-message operations: a frame into a caller's buffer in the standard
// stream framing, and framed HalvexFrame / PointGroup messages into records.
//
// Encoding writes the message straight into the caller's buffer. The layout
// that capnp's default builder (first segment 1024 words, later segments
// grown heuristically) gives a frame is fixed by the sizes of its parts:
// header and configuration fill the first segment, and the point list
// follows in the same segment when it fits or, otherwise, in a second
// segment of exactly its own size plus the one-word landing pad of the far
// pointer that leads to it. A builder whose segments are exactly those regions
// of the caller's buffer therefore produces the same bytes with the points
// copied once. Frames outside that shape (a configuration text longer than
// the first segment, an unaligned buffer) take the plain route: build with
// MallocMessageBuilder, then copy.
#include <algorithm>
#include <array>
#include <cstring>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include "frame/proto.h"

namespace halvex {

namespace {

constexpr std::size_t kWordBytes = sizeof(capnp::word);
constexpr std::size_t kFirstSegmentWords = capnp::SUGGESTED_FIRST_SEGMENT_WORDS;
constexpr std::size_t kMaxSegmentWords = (std::size_t{1} << 29) - 1;
constexpr std::size_t kMaxSegments = 512;

// Words of each part of a frame, in the order the builder allocates them.
constexpr std::size_t kRootPointerWords = 1;
constexpr std::size_t kFrameStructWords = 3;   // 0 data + 3 pointers
constexpr std::size_t kHeaderStructWords = 7;  // 2 data + 5 pointers
constexpr std::size_t kTimestampWords = 2;
constexpr std::size_t kVersionWords = 1;
constexpr std::size_t kConfigStructWords = 1;
constexpr std::size_t kPointWords = 6;
constexpr std::size_t kLandingPadWords = 1;  // far pointer target in the point segment

Error buffer_too_small() { return Error("Buffer too small"); }

// The message library's description, which may quote bytes of the input:
// anything but printable ASCII is escaped so the text is safe to print and
// valid UTF-8 for Python.
Error message_error(const kj::Exception& e) {
  const kj::StringPtr description = e.getDescription();
  std::string text;
  text.reserve(description.size());
  for (const char c : description) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      text += c;
    } else {
      text += fmt::format("\\x{:02x}", byte);
    }
  }
  return Error(std::move(text));
}

// Where each segment of an encoded frame lies.
struct FrameLayout {
  bool predictable = false;           // false: only the plain route knows
  std::size_t fixed_words = 0;        // everything before the point list
  std::size_t point_words = 0;        // list tag word + elements, 0 without points
  std::size_t pad_words = 0;          // landing pad before the list in segment 1
  std::size_t segment_words[2] = {};  // used words of segments 0 and 1
  std::size_t segment_count = 0;

  std::size_t table_bytes() const { return (4 + 4 * segment_count + 7) / 8 * 8; }
  std::size_t total_bytes() const { return table_bytes() + (segment_words[0] + segment_words[1]) * kWordBytes; }
};

FrameLayout plan_layout(const HalvexFrameWrapper& frame) {
  FrameLayout layout;
  const std::size_t text_words = (frame.config.full_config.size() + 1 + kWordBytes - 1) / kWordBytes;
  const std::size_t fixed = kRootPointerWords + kFrameStructWords + kHeaderStructWords + kTimestampWords +
                            4 * kVersionWords + kConfigStructWords + text_words;
  if (fixed > kFirstSegmentWords) return layout;
  const std::size_t n = frame.points.size();
  if (n > (kMaxSegmentWords - 2) / kPointWords) return layout;
  const std::size_t point_words = n == 0 ? 0 : 1 + kPointWords * n;  // tag word + elements
  layout.predictable = true;
  layout.fixed_words = fixed;
  layout.point_words = point_words;
  if (fixed + point_words <= kFirstSegmentWords) {
    layout.segment_count = 1;
    layout.segment_words[0] = fixed + point_words;
  } else {
    layout.segment_count = 2;
    layout.pad_words = kLandingPadWords;
    layout.segment_words[0] = fixed;
    layout.segment_words[1] = kLandingPadWords + point_words;
  }
  return layout;
}

void write_u32(std::uint8_t* out, std::uint32_t value) { std::memcpy(out, &value, 4); }

// Segment table: count - 1, each size in words, zero padding to a word.
void write_segment_table(std::uint8_t* out, kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
  write_u32(out, static_cast<std::uint32_t>(segments.size() - 1));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    write_u32(out + 4 + 4 * i, static_cast<std::uint32_t>(segments[i].size()));
  }
  if (segments.size() % 2 == 0) write_u32(out + 4 + 4 * segments.size(), 0);
}

// A builder whose segments are given regions of the caller's buffer.
class PlacedMessageBuilder final : public capnp::MessageBuilder {
 public:
  PlacedMessageBuilder(kj::ArrayPtr<capnp::word> first, kj::ArrayPtr<capnp::word> second) : regions_{first, second} {}

  kj::ArrayPtr<capnp::word> allocateSegment(unsigned minimum_size) override {
    KJ_REQUIRE(next_ < 2 && regions_[next_].size() >= minimum_size && regions_[next_].size() > 0,
               "frame layout differs from its plan");
    return regions_[next_++];
  }

 private:
  kj::ArrayPtr<capnp::word> regions_[2];
  std::size_t next_ = 0;
};

// Builds the frame in place. False when the builder did not follow the plan
// (the caller then takes the plain route, which overwrites everything).
bool encode_in_place(const HalvexFrameWrapper& frame, const FrameLayout& layout, std::uint8_t* out) {
  auto* words = reinterpret_cast<capnp::word*>(out + layout.table_bytes());
  kj::ArrayPtr<capnp::word> first(words, layout.segment_words[0]);
  kj::ArrayPtr<capnp::word> second(words + layout.segment_words[0], layout.segment_words[1]);
  // Builders expect zeroed segments. Every byte of every point element is
  // written by the point copy, so only what comes before it needs clearing:
  // header, configuration, landing pad and the list's tag word, which lie
  // back to back in either layout.
  std::memset(words, 0,
              (layout.fixed_words + layout.pad_words + std::min<std::size_t>(layout.point_words, 1)) * kWordBytes);
  PlacedMessageBuilder builder(first, second);
  if (!to_proto_builder(frame, builder.initRoot<schema::HalvexFrame>())) return false;
  auto segments = builder.getSegmentsForOutput();
  if (segments.size() != layout.segment_count) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].size() != layout.segment_words[i]) return false;
  }
  write_segment_table(out, segments);
  return true;
}

// Builds with capnp's default builder and copies the framed message out.
Result<std::size_t> encode_plain(const HalvexFrameWrapper& frame, std::span<std::uint8_t> buffer) {
  capnp::MallocMessageBuilder builder;
  if (auto status = to_proto_builder(frame, builder.initRoot<schema::HalvexFrame>()); !status) {
    return std::move(status).error();
  }
  auto segments = builder.getSegmentsForOutput();
  const std::size_t total = capnp::computeSerializedSizeInWords(segments) * kWordBytes;
  if (total > buffer.size()) return buffer_too_small();
  write_segment_table(buffer.data(), segments);
  std::uint8_t* out = buffer.data() + (4 + 4 * segments.size() + 7) / 8 * 8;
  for (const auto& segment : segments) {
    std::memcpy(out, segment.begin(), segment.size() * kWordBytes);
    out += segment.size() * kWordBytes;
  }
  return total;
}

// Reads one framed message from `bytes` and hands its reader to `decode`.
// Input that is not word-aligned is copied (only the message's own words).
template <typename Root, typename Decode>
Status read_message(std::span<const std::uint8_t> bytes, Decode&& decode) {
  try {
    const std::size_t whole_words = bytes.size() / kWordBytes;
    kj::Array<capnp::word> aligned_copy;
    kj::ArrayPtr<const capnp::word> words;
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(capnp::word) == 0) {
      words = kj::arrayPtr(reinterpret_cast<const capnp::word*>(bytes.data()), whole_words);
    } else {
      // The segment table is at most 257 words; it tells the message's length.
      std::array<capnp::word, (4 + 4 * kMaxSegments) / kWordBytes + 1> prefix{};
      const std::size_t prefix_words = std::min(whole_words, prefix.size());
      std::memcpy(prefix.data(), bytes.data(), prefix_words * kWordBytes);
      const std::size_t expected = capnp::expectedSizeInWordsFromPrefix(kj::arrayPtr(prefix.data(), prefix_words));
      const std::size_t copy_words = std::min(expected, whole_words);
      aligned_copy = kj::heapArray<capnp::word>(copy_words);
      std::memcpy(aligned_copy.begin(), bytes.data(), copy_words * kWordBytes);
      words = aligned_copy.asPtr();
    }
    capnp::FlatArrayMessageReader reader(words);
    return decode(reader.getRoot<Root>());
  } catch (const kj::Exception& e) {
    return message_error(e);
  }
}

}  // namespace

std::size_t HalvexFrameWrapper::serialized_size() const {
  const FrameLayout layout = plan_layout(*this);
  if (layout.predictable) return layout.total_bytes();
  try {
    capnp::MallocMessageBuilder builder;
    (void)to_proto_builder(*this, builder.initRoot<schema::HalvexFrame>());
    return capnp::computeSerializedSizeInWords(builder) * kWordBytes;
  } catch (const kj::Exception&) {
    return 0;
  }
}

Result<std::size_t> HalvexFrameWrapper::serialize_to_buffer(std::span<std::uint8_t> buffer) const {
  try {
    const FrameLayout layout = plan_layout(*this);
    const bool aligned = reinterpret_cast<std::uintptr_t>(buffer.data()) % alignof(capnp::word) == 0;
    if (layout.predictable && aligned) {
      if (layout.total_bytes() > buffer.size()) return buffer_too_small();
      try {
        if (encode_in_place(*this, layout, buffer.data())) return layout.total_bytes();
      } catch (const kj::Exception&) {
        // The builder asked for a segment outside the plan: build it plainly.
      }
    }
    return encode_plain(*this, buffer);
  } catch (const kj::Exception& e) {
    return message_error(e);
  }
}

Status HalvexFrameWrapper::serialize_to_vector(std::vector<std::uint8_t>& out) const {
  const std::size_t size = serialized_size();
  if (size == 0) {
    // Only a message the library refuses to build has no size: report its error.
    std::uint8_t none[8];
    auto result = serialize_to_buffer(std::span<std::uint8_t>(none, 0));
    return result ? Status(Error("Frame could not be encoded")) : Status(std::move(result).error());
  }
  out.resize(size);
  auto written = serialize_to_buffer(out);
  if (!written) return std::move(written).error();
  out.resize(*written);
  return success();
}

Status HalvexFrameWrapper::update_from_buffer(std::span<const std::uint8_t> bytes) {
  return read_message<schema::HalvexFrame>(
      bytes, [this](schema::HalvexFrame::Reader root) { return update_from_proto(*this, root); });
}

Status PointGroupWrapper::update_from_buffer(std::span<const std::uint8_t> bytes) {
  return read_message<schema::PointGroup>(
      bytes, [this](schema::PointGroup::Reader root) { return update_from_proto(*this, root); });
}

}  // namespace halvex
