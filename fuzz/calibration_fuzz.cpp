// Calibration files from arbitrary bytes: the loaders must return a value or
// an error, never crash; every literal the float parser accepts must read as
// strtof reads it.
#include <sys/mman.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peltra/dsp/float_text.h"
#include "peltra/dsp/reflectance_correction.h"
#include "peltra/dsp/velocity_correction.h"

namespace {

void check_against_strtof(std::string_view text) {
  const halvex::Result<float> parsed = halvex::peltra::parse_f32(text);
  if (!parsed.ok()) return;
  const std::string copy(text);
  const float expected = std::strtof(copy.c_str(), nullptr);
  const float got = *parsed;
  if (std::isnan(expected) != std::isnan(got)) std::abort();
  if (!std::isnan(got) && std::memcmp(&got, &expected, sizeof got) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::setlocale(LC_NUMERIC, "C");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_against_strtof(text);
  check_against_strtof(halvex::peltra::trim_whitespace(text.substr(0, text.find('\0'))));

  const int fd = memfd_create("calibration", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    (void)halvex::peltra::load_velocity_correction_coefficients(path);
    (void)halvex::peltra::load_reflectance_scale_factors(path);
  }
  close(fd);
  return 0;
}
