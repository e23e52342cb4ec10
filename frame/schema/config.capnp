@0xf9e71697a6c145c6;
# Sensor configuration text attached to a frame.
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("halvex::schema");

struct HalvexSdlConfig {
  fullConfig @0 :Text;
}
