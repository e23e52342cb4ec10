@0xc08b0554163a9a57;
# Header shared by frames and point groups.
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("halvex::schema");

enum MessageType {
  unknown @0;
  pointGroup @1;
  halvexFrame @2;
  heartbeat @3;
}

struct Timestamp {
  seconds @0 :Int64;
  nanoseconds @1 :Int32;
}

struct HalvexVersion {
  major @0 :UInt8;
  minor @1 :UInt8;
  patch @2 :UInt8;
  kindAndSuffix @3 :UInt8;  # high nibble: kind, low nibble: suffix code
}

struct HalvexHeader {
  messageType @0 :MessageType;
  deviceType @1 :Int8;
  frameIndex @2 :UInt32;
  deviceNumber @3 :UInt16;
  timestamp @4 :Timestamp;
  protoVersion @5 :HalvexVersion;
  apiVersion @6 :HalvexVersion;
  firmwareVersion @7 :HalvexVersion;
  hdlVersion @8 :HalvexVersion;
}
