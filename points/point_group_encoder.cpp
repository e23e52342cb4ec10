// PointGroup encoding for the simulator, tests and benchmarks.
#include "points/point_group_encoder.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include "frame/schema/point_group.capnp.h"

namespace halvex::points {

namespace {

// Packs kind into the high four bits and suffix into the low four of one byte, so kind 2 with
// suffix 1 gives 2 * 16 + 1 = 33; both must be below 16 for a reader to split them apart again.
void write_version(schema::HalvexVersion::Builder b, const HalvexVersionWrapper& v) {
  b.setMajor(v.major);
  b.setMinor(v.minor);
  b.setPatch(v.patch);
  b.setKindAndSuffix(static_cast<std::uint8_t>(static_cast<unsigned>(v.kind) * 16 + static_cast<unsigned>(v.suffix)));
}

void write_header(schema::HalvexHeader::Builder b, const HalvexHeaderWrapper& h) {
  // The casts assume the wrapper's message type and drop reason enumerators carry the same numbers
  // as the schema's enumerants.
  b.setMessageType(static_cast<schema::MessageType>(h.message_type));
  auto t = b.initTimestamp();
  t.setSeconds(h.timestamp_seconds);
  t.setNanoseconds(h.timestamp_nanoseconds);
  b.setFrameIndex(h.frame_index);
  b.setDeviceType(static_cast<std::int8_t>(h.device_type));
  b.setDeviceNumber(h.device_number);
  write_version(b.initProtoVersion(), h.proto_version);
  write_version(b.initApiVersion(), h.api_version);
  write_version(b.initFirmwareVersion(), h.firmware_version);
  write_version(b.initHdlVersion(), h.hdl_version);
}

void write_point(schema::PointData::Builder b, const PointDataWrapper& p) {
  b.setNanosecsSinceFrame(p.nanosecs_since_frame);
  b.setPointIndex(p.point_index);
  b.setX(p.x);
  b.setY(p.y);
  b.setZ(p.z);
  b.setRadialVel(p.radial_vel);
  b.setSnrLinear(p.snr_linear);
  b.setCalibratedReflectance(p.calibrated_reflectance);
  b.setNoiseMeanEstimate(p.noise_mean_estimate);
  b.setMinRampSnr(p.min_ramp_snr);
  b.setDropReason(static_cast<schema::DropReason>(p.drop_reason));
}

// The schema gives a block eight named point fields rather than a list, so each channel is written
// by its own call and `block.points` must hold at least eight entries.
void write_block(schema::DataBlock::Builder b, const DataBlockWrapper& block) {
  write_point(b.initPoint0(), block.points[0]);
  write_point(b.initPoint1(), block.points[1]);
  write_point(b.initPoint2(), block.points[2]);
  write_point(b.initPoint3(), block.points[3]);
  write_point(b.initPoint4(), block.points[4]);
  write_point(b.initPoint5(), block.points[5]);
  write_point(b.initPoint6(), block.points[6]);
  write_point(b.initPoint7(), block.points[7]);
}

}  // namespace

// Builds a new message on every call and flattens it into `out`. `out` is overwritten only after
// the whole message is built, so a Cap'n Proto failure returns an Error and leaves the caller's
// bytes unchanged.
Status encode_point_group(const PointGroupWrapper& group, std::vector<std::uint8_t>& out) {
  try {
    // The builder and its segments live only for this call, so the bytes must be copied out before
    // returning.
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<schema::PointGroup>();
    write_header(root.initHeader(), group.header);
    auto counters = root.initGroupHeader();
    counters.setSequenceNumber(group.sequence_number);
    counters.setAuxiliary1(group.auxiliary1);
    counters.setAuxiliary2(group.auxiliary2);
    write_block(root.initBlock0(), group.blocks[0]);
    write_block(root.initBlock1(), group.blocks[1]);
    write_block(root.initBlock2(), group.blocks[2]);
    write_block(root.initBlock3(), group.blocks[3]);
    // The flat array holds the segment table followed by the segments, the usual stream framing,
    // so its size is a whole number of 8-byte words.
    const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
    const auto bytes = words.asBytes();
    // assign replaces any earlier contents; a vector reused across calls, as run_simulator does,
    // keeps its capacity.
    out.assign(bytes.begin(), bytes.end());
    return success();
  } catch (const kj::Exception& e) {
    return Error(std::string(e.getDescription().cStr()));
  }
}

}  // namespace halvex::points
