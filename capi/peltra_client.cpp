// C entry points of the sensor client: configuration handles with their
// setters, and client handles. No exception crosses this boundary; failures
// are logged with the function's name in front and reported by return value.
#include "capi/text_argument.h"
#include "halvex/peltra_client.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "core/utf8.h"
#include "log/log.h"
#include "peltra/client/peltra_client.h"
#include "capi/peltra_config_handle.h"

struct PeltraClientHandle {
  std::unique_ptr<halvex::peltra::PeltraClientHandle> handle;
  halvex::HalvexFrameWrapper frame;  // reused for every copy
};

namespace {

constexpr const char* kConfigTarget = "peltra_client::cbind::config_cpp";
constexpr const char* kClientTarget = "peltra_client::cbind::client_cpp";
constexpr std::size_t kMaxRealOnlyEntries = 8;

// A NUL-terminated UTF-8 string, or nothing for null or invalid text.
std::optional<std::string> text_argument(const char* text) {
  auto view = halvex::capi::text_argument(text);
  if (!view) return std::nullopt;
  return std::string(*view);
}

// Runs a setter body, swallowing whatever it might throw (allocation failure).
template <typename Fn>
void guarded(PeltraConfig* config, Fn&& fn) noexcept {
  if (config == nullptr) return;
  try {
    fn(config->value);
  } catch (...) {
  }
}

template <typename Setter>
void set_text(PeltraConfig* config, const char* text, Setter setter) noexcept {
  guarded(config, [&](halvex::peltra::PeltraConfig& c) {
    if (auto value = text_argument(text)) (c.*setter)(std::move(*value));
  });
}

}  // namespace

using Config = halvex::peltra::PeltraConfig;

extern "C" {

::PeltraConfig* peltra_config_new(void) {
  try {
    return new ::PeltraConfig{};
  } catch (...) {
    HLOG_ERROR(kConfigTarget, "peltra_config_new: out of memory");
    return nullptr;
  }
}

::PeltraConfig* peltra_config_from_json(const char* path) {
  try {
    if (path == nullptr) {
      HLOG_ERROR(kConfigTarget, "peltra_config_from_json: null path pointer");
      return nullptr;
    }
    const std::string path_text(path);
    if (halvex::utf8_error(path_text)) {
      HLOG_ERROR(kConfigTarget, "peltra_config_from_json: path contains invalid UTF-8");
      return nullptr;
    }
    auto loaded = Config::from_json(path_text);
    if (!loaded.ok()) {
      HLOG_ERROR(kConfigTarget, "peltra_config_from_json failed: {}", loaded.error().message());
      return nullptr;
    }
    return new ::PeltraConfig{std::move(loaded).value()};
  } catch (const std::exception& e) {
    HLOG_ERROR(kConfigTarget, "peltra_config_from_json failed: {}", e.what());
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

void peltra_config_free(::PeltraConfig* config) { delete config; }

void peltra_config_set_bind_addr(::PeltraConfig* c, const char* v) { set_text(c, v, &Config::set_bind_addr); }
void peltra_config_set_group_addr(::PeltraConfig* c, const char* v) { set_text(c, v, &Config::set_group_addr); }
void peltra_config_set_interface_addr(::PeltraConfig* c, const char* v) {
  set_text(c, v, &Config::set_interface_addr);
}
void peltra_config_set_batch_size(::PeltraConfig* c, size_t v) {
  guarded(c, [&](Config& p) { p.set_batch_size(v); });
}
void peltra_config_set_recv_buffer_size(::PeltraConfig* c, size_t v) {
  guarded(c, [&](Config& p) { p.set_recv_buffer_size(v); });
}
void peltra_config_set_receiver_channel_capacity(::PeltraConfig* c, size_t v) {
  guarded(c, [&](Config& p) { p.set_receiver_channel_capacity(v); });
}
void peltra_config_set_use_msg_timestamp(::PeltraConfig* c, bool v) {
  guarded(c, [&](Config& p) { p.set_use_msg_timestamp(v); });
}
void peltra_config_set_peaks_per_frame(::PeltraConfig* c, uint16_t v) {
  guarded(c, [&](Config& p) { p.set_peaks_per_frame(v); });
}
void peltra_config_set_pfa(::PeltraConfig* c, float v) {
  guarded(c, [&](Config& p) { p.set_pfa(v); });
}

void peltra_config_set_real_only_channels(::PeltraConfig* c, const uint8_t* channels, size_t count) {
  if (channels == nullptr) return;
  guarded(c, [&](Config& p) {
    const std::span<const std::uint8_t> looked_at(channels, std::min(count, kMaxRealOnlyEntries));
    for (const std::uint8_t skipped : p.set_real_only_channels(looked_at))
      HLOG_WARN(kConfigTarget, "peltra_config_set_real_only_channels: invalid channel index {} ignored", skipped);
  });
}

void peltra_config_set_vel_corr_file(::PeltraConfig* c, const char* v) {
  set_text(c, v, &Config::set_vel_corr_file);
}
void peltra_config_set_vel_corr_factor(::PeltraConfig* c, float v) {
  guarded(c, [&](Config& p) { p.set_vel_corr_factor(v); });
}
void peltra_config_set_refl_scale_file(::PeltraConfig* c, const char* v) {
  set_text(c, v, &Config::set_refl_scale_file);
}
void peltra_config_set_bandwidth_hz(::PeltraConfig* c, float v) {
  guarded(c, [&](Config& p) { p.set_bandwidth_hz(v); });
}
void peltra_config_set_elevation_fov_deg(::PeltraConfig* c, float v) {
  guarded(c, [&](Config& p) { p.set_elevation_fov_deg(v); });
}
void peltra_config_set_force_positive_range(::PeltraConfig* c, bool v) {
  guarded(c, [&](Config& p) { p.set_force_positive_range(v); });
}
void peltra_config_set_discard_first_n_peaks(::PeltraConfig* c, uint16_t v) {
  guarded(c, [&](Config& p) { p.set_discard_first_n_peaks(v); });
}
void peltra_config_set_range_min(::PeltraConfig* c, float v) {
  guarded(c, [&](Config& p) { p.set_range_min(v); });
}
void peltra_config_set_range_max(::PeltraConfig* c, float v) {
  guarded(c, [&](Config& p) { p.set_range_max(v); });
}
void peltra_config_set_doppler_min(::PeltraConfig* c, float v) {
  guarded(c, [&](Config& p) { p.set_doppler_min(v); });
}
void peltra_config_set_doppler_max(::PeltraConfig* c, float v) {
  guarded(c, [&](Config& p) { p.set_doppler_max(v); });
}
void peltra_config_set_azimuth_deg_min(::PeltraConfig* c, float v) {
  guarded(c, [&](Config& p) { p.set_azimuth_deg_min(v); });
}
void peltra_config_set_azimuth_deg_max(::PeltraConfig* c, float v) {
  guarded(c, [&](Config& p) { p.set_azimuth_deg_max(v); });
}
void peltra_config_set_elevation_deg_min(::PeltraConfig* c, float v) {
  guarded(c, [&](Config& p) { p.set_elevation_deg_min(v); });
}
void peltra_config_set_elevation_deg_max(::PeltraConfig* c, float v) {
  guarded(c, [&](Config& p) { p.set_elevation_deg_max(v); });
}
void peltra_config_set_spatial_range_threshold(::PeltraConfig* c, float v) {
  guarded(c, [&](Config& p) { p.set_spatial_range_threshold(v); });
}
void peltra_config_set_spatial_doppler_threshold(::PeltraConfig* c, float v) {
  guarded(c, [&](Config& p) { p.set_spatial_doppler_threshold(v); });
}
void peltra_config_set_spatial_min_neighbors(::PeltraConfig* c, uint8_t v) {
  guarded(c, [&](Config& p) { p.set_spatial_min_neighbors(v); });
}

void peltra_config_set_missing_elevations(::PeltraConfig* c, const uint8_t* elevations, size_t count) {
  if (elevations == nullptr) return;
  guarded(c, [&](Config& p) {
    p.set_missing_elevations(std::vector<std::uint8_t>(elevations, elevations + std::min(count, halvex::peltra::kMaxMissingElevations)));
  });
}

void peltra_config_set_interp_range_threshold(::PeltraConfig* c, float v) {
  guarded(c, [&](Config& p) { p.set_interp_range_threshold(v); });
}
void peltra_config_set_interp_doppler_threshold(::PeltraConfig* c, float v) {
  guarded(c, [&](Config& p) { p.set_interp_doppler_threshold(v); });
}
void peltra_config_set_mirror_peaks(::PeltraConfig* c, bool v) {
  guarded(c, [&](Config& p) { p.set_mirror_peaks(v); });
}
void peltra_config_set_mirror_group_addr(::PeltraConfig* c, const char* v) {
  set_text(c, v, &Config::set_mirror_group_addr);
}
void peltra_config_set_mirror_bind_addr(::PeltraConfig* c, const char* v) {
  set_text(c, v, &Config::set_mirror_bind_addr);
}
void peltra_config_set_keep_invalid_points(::PeltraConfig* c, bool v) {
  guarded(c, [&](Config& p) { p.set_keep_invalid_points(v); });
}
void peltra_config_set_eval_mode(::PeltraConfig* c, bool v) {
  guarded(c, [&](Config& p) { p.set_eval_mode(v); });
}
void peltra_config_set_report_dir(::PeltraConfig* c, const char* v) { set_text(c, v, &Config::set_report_dir); }

::PeltraClientHandle* peltra_client_new(const ::PeltraConfig* config) {
  try {
    if (config == nullptr) {
      HLOG_ERROR(kClientTarget, "peltra_client_new: null config");
      return nullptr;
    }
    auto handle = halvex::peltra::PeltraClientHandle::create(config->value);
    if (!handle.ok()) {
      HLOG_ERROR(kClientTarget, "peltra_client_new: {}", handle.error().message());
      return nullptr;
    }
    return new ::PeltraClientHandle{std::move(handle).value(), {}};
  } catch (const std::exception& e) {
    HLOG_ERROR(kClientTarget, "peltra_client_new: {}", e.what());
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

bool peltra_client_start(::PeltraClientHandle* handle) {
  if (handle == nullptr) return false;
  try {
    if (halvex::Status started = handle->handle->start(); !started.ok()) {
      HLOG_ERROR(kClientTarget, "peltra_client_start: {}", started.error().message());
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    HLOG_ERROR(kClientTarget, "peltra_client_start: {}", e.what());
    return false;
  } catch (...) {
    return false;
  }
}

void peltra_client_stop(::PeltraClientHandle* handle) {
  if (handle == nullptr) return;
  try {
    handle->handle->stop();
  } catch (const std::exception& e) {
    HLOG_ERROR(kClientTarget, "peltra_client_stop: {}", e.what());
  } catch (...) {
  }
}

bool peltra_client_is_running(const ::PeltraClientHandle* handle) {
  return handle != nullptr && handle->handle->is_running();
}

int32_t peltra_client_copy_latest_into(::PeltraClientHandle* handle, uint8_t* buffer, size_t capacity) {
  if (handle == nullptr || buffer == nullptr) return -1;
  try {
    if (!handle->handle->try_update_latest(handle->frame)) return 0;
    auto written = handle->frame.serialize_to_buffer(std::span<std::uint8_t>(buffer, capacity));
    if (!written.ok()) {
      HLOG_WARN(kClientTarget, "peltra_client_copy_latest_into: serialize failed: {}", written.error().message());
      return -1;
    }
    if (*written > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
      HLOG_WARN(kClientTarget, "peltra_client_copy_latest_into: serialize failed: {}",
                "frame larger than 2147483647 bytes");
      return -1;
    }
    return static_cast<int32_t>(*written);
  } catch (const std::exception& e) {
    HLOG_WARN(kClientTarget, "peltra_client_copy_latest_into: serialize failed: {}", e.what());
    return -1;
  } catch (...) {
    return -1;
  }
}

void peltra_client_free(::PeltraClientHandle* handle) {
  try {
    delete handle;
  } catch (...) {
  }
}

}  // extern "C"
