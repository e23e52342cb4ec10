// C entry points of the sensor client: configuration handles with their
// setters, and client handles. No exception crosses this boundary; failures
// are logged with the function's name in front and reported by return value.
#include "halvex/peltra_client.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "capi/entry_point.h"
#include "capi/peltra_config_handle.h"
#include "log/log.h"
#include "peltra/client/peltra_client.h"

static_assert(HALVEX_DEFAULT_FRAME_QUEUE_DEPTH == halvex::kDefaultFrameQueueDepth);

struct PeltraClientHandle {
  std::unique_ptr<halvex::peltra::PeltraClientHandle> handle;
  halvex::HalvexFrameWrapper frame;  // reused for every copy
  bool frame_pending = false;        // `frame` was taken but did not fit the caller's buffer
};

namespace {

constexpr const char* kConfigTarget = "peltra_client::cbind::config_cpp";
constexpr const char* kClientTarget = "peltra_client::cbind::client_cpp";
constexpr std::size_t kMaxRealOnlyEntries = 8;

using halvex::capi::fenced;
using halvex::capi::fenced_logged;
using halvex::capi::Report;

// Runs a setter body, swallowing whatever it might throw (allocation failure).
template <typename Fn>
void guarded(PeltraConfig* config, Fn&& fn) noexcept {
  if (config == nullptr) return;
  fenced([&] { fn(config->value); });
}

template <typename Setter>
void set_text(PeltraConfig* config, const char* text, Setter setter) noexcept {
  guarded(config, [&](halvex::peltra::PeltraConfig& c) {
    if (auto value = halvex::capi::text_copy(text)) (c.*setter)(std::move(*value));
  });
}

// Takes the next frame (unless one is still pending) and serialises it into
// the caller's buffer: bytes written, 0 for no frame, -1 when it does not
// fit. `keep_unfitting` keeps such a frame for the next call instead of losing it.
int32_t copy_frame_into(::PeltraClientHandle& handle, std::span<std::uint8_t> buffer, const char* function,
                        bool keep_unfitting) {
  if (!handle.frame_pending) {
    if (!handle.handle->try_update_latest(handle.frame)) return 0;
    handle.frame_pending = true;
  }
  handle.frame_pending = keep_unfitting;
  auto written = handle.frame.serialize_to_buffer(buffer);
  if (!written.ok()) {
    HLOG_WARN(kClientTarget, "{}: serialize failed: {}", function, written.error().message());
    return -1;
  }
  if (*written > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    HLOG_WARN(kClientTarget, "{}: serialize failed: {}", function, "frame larger than 2147483647 bytes");
    handle.frame_pending = false;  // no buffer will ever do
    return -1;
  }
  handle.frame_pending = false;
  return static_cast<int32_t>(*written);
}

}  // namespace

using Config = halvex::peltra::PeltraConfig;

extern "C" {

::PeltraConfig* peltra_config_new(void) {
  return fenced_logged({kConfigTarget, "peltra_config_new"}, nullptr, [] { return new ::PeltraConfig{}; });
}

::PeltraConfig* peltra_config_from_json(const char* path) {
  return fenced_logged({kConfigTarget, "peltra_config_from_json failed"}, nullptr, [&]() -> ::PeltraConfig* {
    if (path == nullptr) {
      HLOG_ERROR(kConfigTarget, "peltra_config_from_json: null path pointer");
      return nullptr;
    }
    const auto path_text = halvex::capi::text_copy(path);
    if (!path_text) {
      HLOG_ERROR(kConfigTarget, "peltra_config_from_json: path contains invalid UTF-8");
      return nullptr;
    }
    auto loaded = Config::from_json(*path_text);
    if (!loaded.ok()) {
      HLOG_ERROR(kConfigTarget, "peltra_config_from_json failed: {}", loaded.error().message());
      return nullptr;
    }
    return new ::PeltraConfig{std::move(loaded).value()};
  });
}

void peltra_config_free(::PeltraConfig* config) { delete config; }

#define HALVEX_C_TEXT_SETTER(name, member) \
  void peltra_config_set_##name(::PeltraConfig* c, const char* v) { set_text(c, v, &Config::set_##name); }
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
  if (channels == nullptr) return;
  guarded(c, [&](Config& p) {
    const std::span<const std::uint8_t> looked_at(channels, std::min(count, kMaxRealOnlyEntries));
    for (const std::uint8_t skipped : p.set_real_only_channels(looked_at))
      HLOG_WARN(kConfigTarget, "peltra_config_set_real_only_channels: invalid channel index {} ignored", skipped);
  });
}

void peltra_config_set_missing_elevations(::PeltraConfig* c, const uint8_t* elevations, size_t count) {
  if (elevations == nullptr) return;
  guarded(c, [&](Config& p) {
    p.set_missing_elevations(
        std::vector<std::uint8_t>(elevations, elevations + std::min(count, halvex::peltra::kMaxMissingElevations)));
  });
}

::PeltraClientHandle* peltra_client_new(const ::PeltraConfig* config) {
  return fenced_logged({kClientTarget, "peltra_client_new"}, nullptr, [&]() -> ::PeltraClientHandle* {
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
  });
}

bool peltra_client_start(::PeltraClientHandle* handle) {
  if (handle == nullptr) return false;
  return fenced_logged({kClientTarget, "peltra_client_start"}, false, [&] {
    if (halvex::Status started = handle->handle->start(); !started.ok()) {
      HLOG_ERROR(kClientTarget, "peltra_client_start: {}", started.error().message());
      return false;
    }
    handle->frame_pending = false;
    return true;
  });
}

bool peltra_client_start_queued(::PeltraClientHandle* handle, size_t queue_depth) {
  if (handle == nullptr) return false;
  return fenced_logged({kClientTarget, "peltra_client_start_queued"}, false, [&] {
    const auto handover =
        halvex::peltra::FrameHandover::queue(queue_depth == 0 ? halvex::kDefaultFrameQueueDepth : queue_depth);
    if (halvex::Status started = handle->handle->start(handover); !started.ok()) {
      HLOG_ERROR(kClientTarget, "peltra_client_start_queued: {}", started.error().message());
      return false;
    }
    handle->frame_pending = false;
    return true;
  });
}

void peltra_client_stop(::PeltraClientHandle* handle) {
  if (handle == nullptr) return;
  fenced_logged({kClientTarget, "peltra_client_stop"}, [&] { handle->handle->stop(); });
}

bool peltra_client_is_running(const ::PeltraClientHandle* handle) {
  return handle != nullptr && handle->handle->is_running();
}

int32_t peltra_client_copy_latest_into(::PeltraClientHandle* handle, uint8_t* buffer, size_t capacity) {
  if (handle == nullptr || buffer == nullptr) return -1;
  const Report failure{kClientTarget, "peltra_client_copy_latest_into: serialize failed", halvex::log::Level::Warn};
  return fenced_logged(failure, -1, [&]() -> int32_t {
    return copy_frame_into(*handle, std::span<std::uint8_t>(buffer, capacity), "peltra_client_copy_latest_into", false);
  });
}

int32_t peltra_client_copy_next_into(::PeltraClientHandle* handle, uint8_t* buffer, size_t capacity) {
  if (handle == nullptr || buffer == nullptr) return -1;
  const Report failure{kClientTarget, "peltra_client_copy_next_into: serialize failed", halvex::log::Level::Warn};
  return fenced_logged(failure, -1, [&]() -> int32_t {
    return copy_frame_into(*handle, std::span<std::uint8_t>(buffer, capacity), "peltra_client_copy_next_into", true);
  });
}

bool peltra_client_frame_counts(const ::PeltraClientHandle* handle, HalvexFrameCounts* counts) {
  if (handle == nullptr || counts == nullptr) return false;
  return fenced(false, [&] {
    *counts = HalvexFrameCounts{};
    const halvex::peltra::FrameReader* reader = handle->handle->frame_reader();
    if (reader == nullptr) return true;
    counts->taken = reader->frames_read();
    counts->replaced = reader->frames_dropped();
    if (const auto queue = reader->queue_counts()) {
      counts->queue_depth = queue->depth;
      counts->waiting = queue->waiting;
      counts->overflowed = queue->overflowed;
      counts->index_gaps = queue->index_gaps;
    }
    return true;
  });
}

void peltra_client_free(::PeltraClientHandle* handle) {
  fenced([&] { delete handle; });
}

}  // extern "C"
