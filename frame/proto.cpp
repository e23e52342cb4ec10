// Record <-> generated accessor conversion. Points are copied as raw data
// sections: PointDataWrapper holds the first 42 bytes of an encoded PointData.
#include "frame/proto.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <capnp/any.h>

#include "core/utf8.h"
#include "frame/limits.h"

namespace halvex {

static_assert(std::endian::native == std::endian::little, "points are copied in their wire layout");

namespace {

constexpr std::size_t kPointDataSectionBytes = 48;
static_assert(kPointDataSectionBytes == kEncodedPointBytes);

Error too_many_points(std::size_t declared) {
  return Error::format("Frame declares {} points, more than the {} a frame may hold", declared, kMaxFramePoints);
}

// Writes one point as a full 48-byte data section (bytes 42-47 zero).
inline void write_point_bytes(const PointDataWrapper& point, kj::byte* out) {
  std::memcpy(out, &point, 40);
  const std::uint64_t tail = point.drop_reason;  // bytes 40-47: drop reason, then zeros
  std::memcpy(out + 40, &tail, 8);
}

// Reads one point from a data section of any length: fields beyond the
// section read as zero. Fails on an unknown drop reason.
inline Status read_point_bytes(const kj::byte* data, std::size_t size, PointDataWrapper& out) {
  PointDataWrapper point;
  if (size > 0) std::memcpy(&point, data, std::min(size, kPointDataBytes));  // a null struct has no data
  if (point.drop_reason > kDropReasonMax) return unknown_enum_error(point.drop_reason);
  out = point;
  return success();
}

std::uint8_t version_byte(const HalvexVersionWrapper& version) {
  return static_cast<std::uint8_t>(static_cast<unsigned>(version.kind) * 16 + static_cast<unsigned>(version.suffix));
}

}  // namespace

Error unknown_enum_error(unsigned value) {
  return Error::format("Enum value or union discriminant {} was not present in the schema.", value);
}

// ---- building ----

Status to_proto_builder(const HalvexVersionWrapper& version, schema::HalvexVersion::Builder builder) {
  builder.setMajor(version.major);
  builder.setMinor(version.minor);
  builder.setPatch(version.patch);
  builder.setKindAndSuffix(version_byte(version));
  return success();
}

Status to_proto_builder(const HalvexHeaderWrapper& header, schema::HalvexHeader::Builder builder) {
  builder.setMessageType(static_cast<schema::MessageType>(header.message_type));
  auto timestamp = builder.getTimestamp();
  timestamp.setSeconds(header.timestamp_seconds);
  timestamp.setNanoseconds(header.timestamp_nanoseconds);
  builder.setFrameIndex(header.frame_index);
  builder.setDeviceType(static_cast<std::int8_t>(header.device_type));
  builder.setDeviceNumber(header.device_number);
  // The order of these calls fixes where each struct lands in the message.
  (void)to_proto_builder(header.proto_version, builder.getProtoVersion());
  (void)to_proto_builder(header.api_version, builder.getApiVersion());
  (void)to_proto_builder(header.firmware_version, builder.getFirmwareVersion());
  (void)to_proto_builder(header.hdl_version, builder.getHdlVersion());
  return success();
}

Status to_proto_builder(const PointDataWrapper& point, schema::PointData::Builder builder) {
  auto data = capnp::AnyStruct::Builder(std::move(builder)).getDataSection();
  write_point_bytes(point, data.begin());
  return success();
}

Status to_proto_builder(const HalvexSdlConfigWrapper& config, schema::HalvexSdlConfig::Builder builder) {
  builder.setFullConfig(capnp::Text::Reader(config.full_config.data(), config.full_config.size()));
  return success();
}

Status to_proto_builder(const HalvexFrameWrapper& frame, schema::HalvexFrame::Builder builder) {
  (void)to_proto_builder(frame.header, builder.getHeader());
  (void)to_proto_builder(frame.config, builder.getConfig());
  const std::size_t n = frame.points.size();
  if (n == 0) return success();  // the points pointer stays null
  if (n > capnp::MAX_LIST_ELEMENTS) return Error::format("Too many points for one message: {}", n);
  auto list = builder.initPoints(static_cast<unsigned>(n));
  // A freshly initialised struct list is contiguous: 48 bytes per element.
  kj::byte* out = capnp::AnyStruct::Builder(list[0]).getDataSection().begin();
  for (const PointDataWrapper& point : frame.points) {
    write_point_bytes(point, out);
    out += kPointDataSectionBytes;
  }
  return success();
}

// ---- reading ----

Status update_from_proto(HalvexVersionWrapper& version, schema::HalvexVersion::Reader reader) {
  version.major = reader.getMajor();
  version.minor = reader.getMinor();
  version.patch = reader.getPatch();
  const std::uint8_t byte3 = reader.getKindAndSuffix();
  const unsigned kind = byte3 >> 4;
  const unsigned suffix = byte3 & 0x0F;
  version.kind = kind <= 4 ? static_cast<VersionKind>(kind) : VersionKind::Unknown;
  version.suffix = suffix <= 7 ? static_cast<VersionSuffix>(suffix) : VersionSuffix::None;
  return success();
}

Status update_from_proto(HalvexHeaderWrapper& header, schema::HalvexHeader::Reader reader) {
  const auto message_type = static_cast<std::uint16_t>(reader.getMessageType());
  if (message_type > 3) return unknown_enum_error(message_type);
  header.message_type = static_cast<MessageType>(message_type);
  auto timestamp = reader.getTimestamp();
  header.timestamp_seconds = timestamp.getSeconds();
  header.timestamp_nanoseconds = timestamp.getNanoseconds();
  header.frame_index = reader.getFrameIndex();
  header.device_number = reader.getDeviceNumber();
  const std::int8_t device_type = reader.getDeviceType();
  header.device_type =
      device_type >= -1 && device_type <= 3 ? static_cast<DeviceType>(device_type) : DeviceType::Unknown;
  (void)update_from_proto(header.proto_version, reader.getProtoVersion());
  (void)update_from_proto(header.api_version, reader.getApiVersion());
  (void)update_from_proto(header.firmware_version, reader.getFirmwareVersion());
  (void)update_from_proto(header.hdl_version, reader.getHdlVersion());
  return success();
}

Status update_from_proto(PointDataWrapper& point, schema::PointData::Reader reader) {
  auto data = capnp::AnyStruct::Reader(reader).getDataSection();
  return read_point_bytes(data.begin(), data.size(), point);
}

Status update_from_proto(HalvexSdlConfigWrapper& config, schema::HalvexSdlConfig::Reader reader) {
  auto text = reader.getFullConfig();  // a null pointer reads as ""
  std::string_view view(text.begin(), text.size());
  if (auto error = utf8_error(view)) return Error(std::move(*error));
  config.full_config.assign(view);
  return success();
}

Status update_from_proto(HalvexFrameWrapper& frame, schema::HalvexFrame::Reader reader) {
  // A list of empty structs costs the sender nothing per element, so its
  // size alone must not decide how many points are made.
  if (const std::size_t declared = reader.getPoints().size(); declared > kMaxFramePoints) {
    return too_many_points(declared);
  }
  if (auto status = update_from_proto(frame.header, reader.getHeader()); !status) return status;
  if (auto status = update_from_proto(frame.config, reader.getConfig()); !status) return status;

  auto list = reader.getPoints();
  const std::size_t n = list.size();
  if (n == 0) {
    frame.points.clear();
    return success();
  }

  // Struct list elements sit at a fixed stride; read them straight from the
  // segment when the layout shows that, element by element otherwise.
  auto first = capnp::AnyStruct::Reader(list[0]).getDataSection();
  const kj::byte* base = first.begin();
  const std::size_t section = first.size();
  std::ptrdiff_t stride = 0;
  bool strided = true;
  if (n > 1) {
    stride = capnp::AnyStruct::Reader(list[1]).getDataSection().begin() - base;
    auto last = capnp::AnyStruct::Reader(list[static_cast<unsigned>(n - 1)]).getDataSection();
    strided =
        stride >= 0 && last.begin() == base + stride * static_cast<std::ptrdiff_t>(n - 1) && last.size() == section;
  }
  if (strided && section >= kPointDataBytes) {  // then stride >= 48 as well
    // Full data sections (every current sender): one fixed-size copy each,
    // straight into the array. A reused record keeps its elements, so only
    // growth beyond the previous frame is zero-filled before being written.
    frame.points.resize(n);
    auto* out = reinterpret_cast<kj::byte*>(frame.points.data());
    const kj::byte* in = base;
    for (std::size_t i = 0; i < n; ++i, in += stride, out += sizeof(PointDataWrapper)) {
      std::memcpy(out, in, kPointDataBytes);
      const DropReason drop_reason = frame.points[i].drop_reason;
      if (drop_reason > kDropReasonMax) {
        frame.points.resize(i);  // keep the points decoded before it
        return unknown_enum_error(drop_reason);
      }
    }
    return success();
  }
  frame.points.clear();
  // The list's size was checked against the message by the reader, but a
  // list of empty structs occupies no bytes: reserve only for elements that
  // are actually present in the input, let such a list grow as read.
  if (n == 1 || stride > 0 || !strided) frame.points.reserve(n);
  PointDataWrapper point;
  if (strided) {
    const kj::byte* in = base;
    for (std::size_t i = 0; i < n; ++i, in += stride) {
      if (auto status = read_point_bytes(in, section, point); !status) return status;
      frame.points.push_back(point);
    }
    return success();
  }
  for (auto element : list) {
    if (auto status = update_from_proto(point, element); !status) return status;
    frame.points.push_back(point);
  }
  return success();
}

Status update_from_proto(DataBlockWrapper& block, schema::DataBlock::Reader reader) {
  const schema::PointData::Reader points[8] = {reader.getPoint0(), reader.getPoint1(), reader.getPoint2(),
                                               reader.getPoint3(), reader.getPoint4(), reader.getPoint5(),
                                               reader.getPoint6(), reader.getPoint7()};
  for (int i = 0; i < 8; ++i) {
    if (auto status = update_from_proto(block.points[i], points[i]); !status) return status;
  }
  return success();
}

Status update_from_proto(PointGroupWrapper& group, schema::PointGroup::Reader reader) {
  if (auto status = update_from_proto(group.header, reader.getHeader()); !status) return status;
  auto group_header = reader.getGroupHeader();
  group.sequence_number = group_header.getSequenceNumber();
  group.auxiliary1 = group_header.getAuxiliary1();
  group.auxiliary2 = group_header.getAuxiliary2();
  const schema::DataBlock::Reader blocks[4] = {reader.getBlock0(), reader.getBlock1(), reader.getBlock2(),
                                               reader.getBlock3()};
  for (int i = 0; i < 4; ++i) {
    if (auto status = update_from_proto(group.blocks[i], blocks[i]); !status) return status;
  }
  return success();
}

}  // namespace halvex
