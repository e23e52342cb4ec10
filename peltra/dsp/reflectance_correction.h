// Loader of the reflectance scale factors: 128 numbers, one per elevation
// row, one per line or several per comma-separated line.
#pragma once

#include <string>

#include "core/error.h"
#include "peltra/dsp/dsp_config.h"

namespace halvex::peltra {

// Blank lines and lines starting with '#' are skipped; empty pieces between
// commas are skipped.
Result<ReflectanceScale> load_reflectance_scale_factors(const std::string& path);

}  // namespace halvex::peltra
