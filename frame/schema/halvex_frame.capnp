@0xaecccd70393a1585;
# The root message of a frame.
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("halvex::schema");

using import "header.capnp".HalvexHeader;
using import "config.capnp".HalvexSdlConfig;
using import "point.capnp".PointData;

struct HalvexFrame {
  header @0 :HalvexHeader;
  config @1 :HalvexSdlConfig;
  points @2 :List(PointData);
}
