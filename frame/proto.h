// Conversion of the frame records to and from the generated Cap'n Proto
// accessors. Only the frame code and its tests touch the encoded form; the
// rest of the library uses serialize_to_buffer / update_from_buffer.
#pragma once

#include "core/error.h"
#include "frame/schema/config.capnp.h"
#include "frame/schema/halvex_frame.capnp.h"
#include "frame/schema/header.capnp.h"
#include "frame/schema/point.capnp.h"
#include "frame/schema/point_group.capnp.h"
#include "frame/wrappers.h"

namespace halvex {

// Building a message from a record. They throw kj::Exception only when the
// message library itself fails (e.g. a list beyond its size limits).
Status to_proto_builder(const HalvexVersionWrapper& version, schema::HalvexVersion::Builder builder);
Status to_proto_builder(const HalvexHeaderWrapper& header, schema::HalvexHeader::Builder builder);
Status to_proto_builder(const PointDataWrapper& point, schema::PointData::Builder builder);
Status to_proto_builder(const HalvexSdlConfigWrapper& config, schema::HalvexSdlConfig::Builder builder);
Status to_proto_builder(const HalvexFrameWrapper& frame, schema::HalvexFrame::Builder builder);

// Filling a record from a message: every field is replaced. A failure leaves
// the fields decoded before it with their new values. Malformed pointers
// inside the message make the message library throw kj::Exception.
Status update_from_proto(HalvexVersionWrapper& version, schema::HalvexVersion::Reader reader);
Status update_from_proto(HalvexHeaderWrapper& header, schema::HalvexHeader::Reader reader);
Status update_from_proto(PointDataWrapper& point, schema::PointData::Reader reader);
Status update_from_proto(HalvexSdlConfigWrapper& config, schema::HalvexSdlConfig::Reader reader);
Status update_from_proto(HalvexFrameWrapper& frame, schema::HalvexFrame::Reader reader);
Status update_from_proto(DataBlockWrapper& block, schema::DataBlock::Reader reader);
Status update_from_proto(PointGroupWrapper& group, schema::PointGroup::Reader reader);

// "Enum value or union discriminant {} was not present in the schema."
Error unknown_enum_error(unsigned value);

}  // namespace halvex
