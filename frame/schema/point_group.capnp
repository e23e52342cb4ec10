@0xc0bcbf08ac82c1ff;
# A group of 4 x 8 points sent by sensors that compute points themselves.
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("halvex::schema");

using import "header.capnp".HalvexHeader;
using import "point.capnp".PointData;

struct PointGroupHeader {
  sequenceNumber @0 :UInt32;
  auxiliary1 @1 :UInt32;
  auxiliary2 @2 :UInt32;
}

struct DataBlock {
  point0 @0 :PointData;
  point1 @1 :PointData;
  point2 @2 :PointData;
  point3 @3 :PointData;
  point4 @4 :PointData;
  point5 @5 :PointData;
  point6 @6 :PointData;
  point7 @7 :PointData;
}

struct PointGroup {
  header @0 :HalvexHeader;
  groupHeader @1 :PointGroupHeader;
  block0 @2 :DataBlock;
  block1 @3 :DataBlock;
  block2 @4 :DataBlock;
  block3 @5 :DataBlock;
}
