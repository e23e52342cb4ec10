@0xd5a1c7e2b9f04a61;
# Messages that other writers may send: enums as plain integers (to carry
# values outside the schema), configuration as raw bytes (to carry invalid
# UTF-8), and points from older senders with shorter data sections. Field
# positions are those of the frame schema.
using import "/frame/schema/header.capnp".Timestamp;
using import "/frame/schema/header.capnp".HalvexVersion;

struct RawHeader {
  messageType @0 :UInt16;
  deviceType @1 :Int8;
  frameIndex @2 :UInt32;
  deviceNumber @3 :UInt16;
  timestamp @4 :Timestamp;
  protoVersion @5 :HalvexVersion;
  apiVersion @6 :HalvexVersion;
  firmwareVersion @7 :HalvexVersion;
  hdlVersion @8 :HalvexVersion;
}

struct RawConfig {
  fullConfig @0 :Data;
}

struct RawPoint {
  nanosecsSinceFrame @0 :Int32;
  pointIndex @1 :UInt32;
  x @2 :Float32;
  y @3 :Float32;
  z @4 :Float32;
  radialVel @5 :Float32;
  snrLinear @6 :Float32;
  calibratedReflectance @7 :Float32;
  noiseMeanEstimate @8 :Float32;
  minRampSnr @9 :Float32;
  dropReason @10 :UInt16;
}

# 40-byte data section: no drop reason yet.
struct Point40 {
  nanosecsSinceFrame @0 :Int32;
  pointIndex @1 :UInt32;
  x @2 :Float32;
  y @3 :Float32;
  z @4 :Float32;
  radialVel @5 :Float32;
  snrLinear @6 :Float32;
  calibratedReflectance @7 :Float32;
  noiseMeanEstimate @8 :Float32;
  minRampSnr @9 :Float32;
}

# 8-byte data section: time and index only.
struct Point8 {
  nanosecsSinceFrame @0 :Int32;
  pointIndex @1 :UInt32;
}

struct RawFrame {
  header @0 :RawHeader;
  config @1 :RawConfig;
  points @2 :List(RawPoint);
}

struct Frame40 {
  header @0 :RawHeader;
  config @1 :RawConfig;
  points @2 :List(Point40);
}

struct Frame8 {
  header @0 :RawHeader;
  config @1 :RawConfig;
  points @2 :List(Point8);
}

struct RawBlock {
  point0 @0 :RawPoint;
  point1 @1 :RawPoint;
  point2 @2 :RawPoint;
  point3 @3 :RawPoint;
  point4 @4 :RawPoint;
  point5 @5 :RawPoint;
  point6 @6 :RawPoint;
  point7 @7 :RawPoint;
}

struct RawGroupHeader {
  sequenceNumber @0 :UInt32;
  auxiliary1 @1 :UInt32;
  auxiliary2 @2 :UInt32;
}

struct RawPointGroup {
  header @0 :RawHeader;
  groupHeader @1 :RawGroupHeader;
  block0 @2 :RawBlock;
  block1 @3 :RawBlock;
  block2 @4 :RawBlock;
  block3 @5 :RawBlock;
}
