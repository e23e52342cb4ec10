// C entry points of the sensor client's configuration: handles made with
// defaults or from a JSON file, and their setters (the plain ones from the
// configuration's own list). No exception crosses this boundary; failures
// are logged with the function's name in front and reported by return value.
#include <algorithm>
#include <span>
#include <vector>

#include "capi/entry_point.h"
#include "capi/peltra_config_handle.h"
#include "halvex/peltra_client.h"
#include "log/log.h"

namespace {

constexpr const char* kLogTarget = "peltra_client::cbind::config_cpp";
// Caps how many channel entries are read. Entries past this count are ignored without a warning.
constexpr std::size_t kMaxRealOnlyEntries = 8;

using halvex::capi::fenced;
using halvex::capi::fenced_logged;

// Runs a setter body, swallowing whatever it might throw (allocation failure).
template <typename Fn>
void guarded(PeltraConfig* config, Fn&& fn) noexcept {
  // A null config makes every setter do nothing.
  if (config == nullptr) return;
  fenced([&] { fn(config->value); });
}

template <typename Setter>
void set_text(PeltraConfig* config, const char* text, Setter setter) noexcept {
  guarded(config, [&](halvex::peltra::PeltraConfig& c) {
    // When text_copy gives no value, the setter is skipped and the field keeps its previous value.
    if (auto value = halvex::capi::text_copy(text)) (c.*setter)(std::move(*value));
  });
}

}  // namespace

using Config = halvex::peltra::PeltraConfig;

extern "C" {

::PeltraConfig* peltra_config_new(void) {
  // An allocation failure is logged and gives nullptr.
  return fenced_logged({kLogTarget, "peltra_config_new"}, nullptr, [] { return new ::PeltraConfig{}; });
}

::PeltraConfig* peltra_config_from_json(const char* path) {
  return fenced_logged({kLogTarget, "peltra_config_from_json failed"}, nullptr, [&]() -> ::PeltraConfig* {
    if (path == nullptr) {
      HLOG_ERROR(kLogTarget, "peltra_config_from_json: null path pointer");
      return nullptr;
    }
    const auto path_text = halvex::capi::text_copy(path);
    // text_copy's failure is reported as invalid UTF-8; the null case was already handled above.
    if (!path_text) {
      HLOG_ERROR(kLogTarget, "peltra_config_from_json: path contains invalid UTF-8");
      return nullptr;
    }
    auto loaded = Config::from_json(*path_text);
    if (!loaded.ok()) {
      HLOG_ERROR(kLogTarget, "peltra_config_from_json failed: {}", loaded.error().message());
      return nullptr;
    }
    return new ::PeltraConfig{std::move(loaded).value()};
  });
}

void peltra_config_free(::PeltraConfig* config) { delete config; }

// Each entry of the text list becomes one exported peltra_config_set_<name> that forwards a copy
// of the text to Config::set_<name>.
#define HALVEX_C_TEXT_SETTER(name, member) \
  void peltra_config_set_##name(::PeltraConfig* c, const char* v) { set_text(c, v, &Config::set_##name); }
// Each entry of the value list becomes one exported setter that passes its value straight to
// Config::set_<name>.
#define HALVEX_C_VALUE_SETTER(name, type, member)            \
  void peltra_config_set_##name(::PeltraConfig* c, type v) { \
    guarded(c, [&](Config& p) { p.set_##name(v); });         \
  }
HALVEX_PELTRA_CONFIG_TEXT_SETTERS(HALVEX_C_TEXT_SETTER)
HALVEX_PELTRA_CONFIG_VALUE_SETTERS(HALVEX_C_VALUE_SETTER)
#undef HALVEX_C_TEXT_SETTER
#undef HALVEX_C_VALUE_SETTER

void peltra_config_set_keep_invalid_points(::PeltraConfig* c, bool v) {
  guarded(c, [&](Config& p) { p.set_keep_invalid_points(v); });
}

void peltra_config_set_real_only_channels(::PeltraConfig* c, const uint8_t* channels, size_t count) {
  // A null array leaves the configuration unchanged, whatever the count.
  if (channels == nullptr) return;
  guarded(c, [&](Config& p) {
    // For example, a count of 12 reads only the first 8 entries.
    const std::span<const std::uint8_t> looked_at(channels, std::min(count, kMaxRealOnlyEntries));
    // The setter returns the indices it rejected, and each one is logged as a warning.
    for (const std::uint8_t skipped : p.set_real_only_channels(looked_at))
      HLOG_WARN(kLogTarget, "peltra_config_set_real_only_channels: invalid channel index {} ignored", skipped);
  });
}

void peltra_config_set_missing_elevations(::PeltraConfig* c, const uint8_t* elevations, size_t count) {
  if (elevations == nullptr) return;
  guarded(c, [&](Config& p) {
    // Copies at most kMaxMissingElevations entries and hands the setter the whole list at once.
    p.set_missing_elevations(
        std::vector<std::uint8_t>(elevations, elevations + std::min(count, halvex::peltra::kMaxMissingElevations)));
  });
}

}  // extern "C"
