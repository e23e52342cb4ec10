// Rig files from arbitrary bytes: the parser returns a rig or an error, never
// crashes, and what it accepts keeps the promises rig/rig_file.h makes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "rig/rig_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto rig = halvex::rig::parse_rig_file(text);
  if (!rig.ok()) {
    if (rig.error().message().empty()) std::abort();
    return 0;
  }
  if (rig->sensors.empty() || rig->sensors.size() > halvex::rig::kMaxRigSensors) std::abort();
  std::set<std::string> names;
  for (std::size_t i = 0; i < rig->sensors.size(); ++i) {
    const auto& s = rig->sensors[i];
    if (s.index != i || s.name.empty() || !names.insert(s.name).second) std::abort();
    if (s.inline_config == s.config_json.empty() || s.inline_config != s.config_file.empty()) std::abort();
    double norm = 0;
    for (double c : s.pose.rotation) norm += c * c;
    if (!(std::fabs(norm - 1) < 1e-12)) std::abort();
    for (double t : s.pose.translation) {
      if (!std::isfinite(t)) std::abort();
    }
  }
  return 0;
}
