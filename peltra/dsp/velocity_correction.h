// Loader of the velocity-correction table: 128 rows of six numbers, the
// forward c0, c1, c2 then the reverse c0, c1, c2 of one elevation row.
#pragma once

#include <string>

#include "core/error.h"
#include "peltra/dsp/dsp_config.h"

namespace halvex::peltra {

struct VelocityCorrectionTables {
  CoefficientTable forward{};
  CoefficientTable reverse{};
};

// Blank lines and lines starting with '#' are skipped wherever they occur.
Result<VelocityCorrectionTables> load_velocity_correction_coefficients(const std::string& path);

}  // namespace halvex::peltra
