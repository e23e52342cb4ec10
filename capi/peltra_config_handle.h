// The C header's opaque PeltraConfig: shared by the sensor client's entry
// points and by offline processing of captures, which takes the same configuration.
#pragma once

#include "peltra/client/peltra_config.h"

struct PeltraConfig {
  halvex::peltra::PeltraConfig value;
};
