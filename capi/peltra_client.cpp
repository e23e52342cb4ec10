// C entry points of the sensor client: client handles (the configuration's
// are in peltra_config.cpp). No exception crosses this boundary; failures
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

struct PeltraClientHandle {
  std::unique_ptr<halvex::peltra::PeltraClientHandle> handle;
  halvex::HalvexFrameWrapper frame;  // reused for every copy
};

namespace {

constexpr const char* kLogTarget = "peltra_client::cbind::client_cpp";

using halvex::capi::fenced;
using halvex::capi::fenced_logged;
using halvex::capi::Report;

}  // namespace

extern "C" {

::PeltraClientHandle* peltra_client_new(const ::PeltraConfig* config) {
  return fenced_logged({kLogTarget, "peltra_client_new"}, nullptr, [&]() -> ::PeltraClientHandle* {
    if (config == nullptr) {
      HLOG_ERROR(kLogTarget, "peltra_client_new: null config");
      return nullptr;
    }
    auto handle = halvex::peltra::PeltraClientHandle::create(config->value);
    if (!handle.ok()) {
      HLOG_ERROR(kLogTarget, "peltra_client_new: {}", handle.error().message());
      return nullptr;
    }
    return new ::PeltraClientHandle{std::move(handle).value(), {}};
  });
}

bool peltra_client_start(::PeltraClientHandle* handle) {
  if (handle == nullptr) return false;
  return fenced_logged({kLogTarget, "peltra_client_start"}, false, [&] {
    if (halvex::Status started = handle->handle->start(); !started.ok()) {
      HLOG_ERROR(kLogTarget, "peltra_client_start: {}", started.error().message());
      return false;
    }
    return true;
  });
}

void peltra_client_stop(::PeltraClientHandle* handle) {
  if (handle == nullptr) return;
  fenced_logged({kLogTarget, "peltra_client_stop"}, [&] { handle->handle->stop(); });
}

bool peltra_client_is_running(const ::PeltraClientHandle* handle) {
  return handle != nullptr && handle->handle->is_running();
}

int32_t peltra_client_copy_latest_into(::PeltraClientHandle* handle, uint8_t* buffer, size_t capacity) {
  if (handle == nullptr || buffer == nullptr) return -1;
  const Report failure{kLogTarget, "peltra_client_copy_latest_into: serialize failed", halvex::log::Level::Warn};
  return fenced_logged(failure, -1, [&]() -> int32_t {
    if (!handle->handle->try_update_latest(handle->frame)) return 0;
    auto written = handle->frame.serialize_to_buffer(std::span<std::uint8_t>(buffer, capacity));
    if (!written.ok()) {
      HLOG_WARN(kLogTarget, "peltra_client_copy_latest_into: serialize failed: {}", written.error().message());
      return -1;
    }
    if (*written > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
      HLOG_WARN(kLogTarget, "peltra_client_copy_latest_into: serialize failed: {}",
                "frame larger than 2147483647 bytes");
      return -1;
    }
    return static_cast<int32_t>(*written);
  });
}

void peltra_client_free(::PeltraClientHandle* handle) {
  fenced([&] { delete handle; });
}

}  // extern "C"
