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

// The build stops if the C header's default queue depth differs from the C++ constant.
static_assert(HALVEX_DEFAULT_FRAME_QUEUE_DEPTH == halvex::kDefaultFrameQueueDepth);

// One frame buffer and one pending flag per handle, so every copy call on a handle shares them.
struct PeltraClientHandle {
  std::unique_ptr<halvex::peltra::PeltraClientHandle> handle;
  halvex::HalvexFrameWrapper frame;  // reused for every copy
  bool frame_pending = false;        // `frame` was taken but did not fit the caller's buffer
};

namespace {

constexpr const char* kLogTarget = "peltra_client::cbind::client_cpp";

using halvex::capi::fenced;
using halvex::capi::fenced_logged;
using halvex::capi::Report;

// Takes the next frame (unless one is still pending) and serialises it into
// the caller's buffer: bytes written, 0 for no frame, -1 when it does not
// fit. `keep_unfitting` keeps such a frame for the next call instead of losing it.
int32_t copy_frame_into(::PeltraClientHandle& handle, std::span<std::uint8_t> buffer, const char* function,
                        bool keep_unfitting) {
  // A pending frame is served again before any newer one is fetched.
  if (!handle.frame_pending) {
    // With no new frame, the call returns 0 and leaves the buffer untouched.
    if (!handle.handle->try_update_latest(handle.frame)) return 0;
    handle.frame_pending = true;
  }
  // Set before serialising, so the early return on failure leaves the frame kept for copy_next and
  // dropped for copy_latest, which fetches a fresh frame next time.
  handle.frame_pending = keep_unfitting;
  auto written = handle.frame.serialize_to_buffer(buffer);
  if (!written.ok()) {
    HLOG_WARN(kLogTarget, "{}: serialize failed: {}", function, written.error().message());
    return -1;
  }
  // The int32_t result cannot express such a size, so the frame is dropped even when
  // keep_unfitting is set.
  if (*written > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    HLOG_WARN(kLogTarget, "{}: serialize failed: {}", function, "frame larger than 2147483647 bytes");
    handle.frame_pending = false;  // no buffer will ever do
    return -1;
  }
  // A frame that was written is done with, so the next call fetches a new one.
  handle.frame_pending = false;
  return static_cast<int32_t>(*written);
}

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
    // `{}` gives an empty reused frame, and frame_pending starts false.
    return new ::PeltraClientHandle{std::move(handle).value(), {}};
  });
}

bool peltra_client_start(::PeltraClientHandle* handle) {
  // A null handle returns false without logging and without entering the fence.
  if (handle == nullptr) return false;
  return fenced_logged({kLogTarget, "peltra_client_start"}, false, [&] {
    if (halvex::Status started = handle->handle->start(); !started.ok()) {
      HLOG_ERROR(kLogTarget, "peltra_client_start: {}", started.error().message());
      return false;
    }
    // A frame left over from before the restart is never served.
    handle->frame_pending = false;
    return true;
  });
}

bool peltra_client_start_queued(::PeltraClientHandle* handle, size_t queue_depth) {
  if (handle == nullptr) return false;
  return fenced_logged({kLogTarget, "peltra_client_start_queued"}, false, [&] {
    // A queue_depth of 0 means the default; for example, start_queued(h, 0) uses
    // kDefaultFrameQueueDepth.
    const auto handover =
        halvex::peltra::FrameHandover::queue(queue_depth == 0 ? halvex::kDefaultFrameQueueDepth : queue_depth);
    if (halvex::Status started = handle->handle->start(handover); !started.ok()) {
      HLOG_ERROR(kLogTarget, "peltra_client_start_queued: {}", started.error().message());
      return false;
    }
    handle->frame_pending = false;
    return true;
  });
}

void peltra_client_stop(::PeltraClientHandle* handle) {
  if (handle == nullptr) return;
  fenced_logged({kLogTarget, "peltra_client_stop"}, [&] { handle->handle->stop(); });
}

bool peltra_client_is_running(const ::PeltraClientHandle* handle) {
  // A null handle counts as not running.
  return handle != nullptr && handle->handle->is_running();
}

int32_t peltra_client_copy_latest_into(::PeltraClientHandle* handle, uint8_t* buffer, size_t capacity) {
  // A null buffer gives -1 even when capacity is 0.
  if (handle == nullptr || buffer == nullptr) return -1;
  const Report failure{kLogTarget, "peltra_client_copy_latest_into: serialize failed", halvex::log::Level::Warn};
  return fenced_logged(failure, -1, [&]() -> int32_t {
    // false: a frame that does not fit is lost, and the next call takes the newest frame.
    return copy_frame_into(*handle, std::span<std::uint8_t>(buffer, capacity), "peltra_client_copy_latest_into", false);
  });
}

int32_t peltra_client_copy_next_into(::PeltraClientHandle* handle, uint8_t* buffer, size_t capacity) {
  if (handle == nullptr || buffer == nullptr) return -1;
  const Report failure{kLogTarget, "peltra_client_copy_next_into: serialize failed", halvex::log::Level::Warn};
  return fenced_logged(failure, -1, [&]() -> int32_t {
    // true: a frame that does not fit stays pending, so a retry with a larger buffer gets the same
    // frame.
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
    // When queue_counts gives no value, the four queue fields stay 0.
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
