// PointGroup encoding for the simulator, tests and benchmarks.
#include "sim/point_group_encoder.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include "frame/proto.h"

namespace halvex::sim {

namespace {

// Points go through the frame code's own writer, so a group carries them in
// exactly the layout frames do.
void write_block(schema::DataBlock::Builder b, const DataBlockWrapper& block) {
  (void)to_proto_builder(block.points[0], b.initPoint0());
  (void)to_proto_builder(block.points[1], b.initPoint1());
  (void)to_proto_builder(block.points[2], b.initPoint2());
  (void)to_proto_builder(block.points[3], b.initPoint3());
  (void)to_proto_builder(block.points[4], b.initPoint4());
  (void)to_proto_builder(block.points[5], b.initPoint5());
  (void)to_proto_builder(block.points[6], b.initPoint6());
  (void)to_proto_builder(block.points[7], b.initPoint7());
}

}  // namespace

Status encode_point_group(const PointGroupWrapper& group, std::vector<std::uint8_t>& out) {
  try {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<schema::PointGroup>();
    (void)to_proto_builder(group.header, root.initHeader());
    // The group's own counters go in a separate group header next to the frame header.
    auto counters = root.initGroupHeader();
    counters.setSequenceNumber(group.sequence_number);
    counters.setAuxiliary1(group.auxiliary1);
    counters.setAuxiliary2(group.auxiliary2);
    // Blocks keep their array order, with block i in field Block i, and write_block does the same
    // for the points.
    write_block(root.initBlock0(), group.blocks[0]);
    write_block(root.initBlock1(), group.blocks[1]);
    write_block(root.initBlock2(), group.blocks[2]);
    write_block(root.initBlock3(), group.blocks[3]);
    // The flat array starts with the segment table, which frames the message. No packing is
    // applied.
    const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
    const auto bytes = words.asBytes();
    // `out` is replaced only here, after the message is complete. A kj::Exception raised while
    // building therefore leaves it as it was.
    out.assign(bytes.begin(), bytes.end());
    return success();
  } catch (const kj::Exception& e) {
    // Capnp failures come back as an Error carrying the exception's description instead of
    // propagating.
    return Error(std::string(e.getDescription().cStr()));
  }
}

}  // namespace halvex::sim
