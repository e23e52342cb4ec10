// The C header's opaque HalvexRig: shared by the rig's entry points and the
// motion entry points that take a rig.
#pragma once

#include "rig/rig.h"

struct HalvexRig {
  halvex::rig::Rig value;
};
