// C entry points of captures, offline processing and replay. Every call is
// fenced: no exception leaves, failures become the documented codes and a
// log line.
#include "halvex/capture.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capi/entry_point.h"
#include "capi/peltra_config_handle.h"
#include "capture/capture_session.h"
#include "capture/offline_processor.h"
#include "capture/replay.h"
#include "files/limits.h"
#include "log/log.h"

// Caller-owned handle that owns the capture session; released only by halvex_capture_free.
struct HalvexCapture {
  std::unique_ptr<halvex::capture::CaptureSession> session;
};

// The frame is reused across calls. frame_pending keeps a frame that was read but not delivered,
// so a retry with a larger buffer returns that same frame instead of skipping to the next one.
struct HalvexCaptureProcessor {
  std::unique_ptr<halvex::capture::OfflineProcessor> processor;
  halvex::HalvexFrameWrapper frame;
  bool frame_pending = false;  // read, but did not fit the caller's buffer
};

// Shared by the caller and the replay thread. `stop` is passed to replay, and `outcome` stays
// empty while the thread runs, then is set once when it ends.
struct HalvexReplay {
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  std::optional<halvex::Result<halvex::capture::ReplayStats>> outcome;  // guarded by mutex
  std::thread thread;
};

namespace {

constexpr std::string_view kLogTarget = "halvex_capture::cbind";

using halvex::capi::fenced;
using halvex::capi::fenced_logged;

// Copies a C text argument, logging which argument was null or not UTF-8. It allocates, so it is
// called only inside fenced bodies.
std::optional<std::string> text(const char* value, const char* what, const char* function) {
  auto copy = halvex::capi::text_copy(value);
  if (!copy) HLOG_WARN(kLogTarget, "{}: {} is null or not UTF-8", function, what);
  return copy;
}

// A zero from the C caller means no limit.
std::optional<std::uint64_t> limit(std::uint64_t value) {
  return value == 0 ? std::nullopt : std::optional<std::uint64_t>(value);
}

// The same zero rule, with other values converted from MiB to bytes by files::mib_to_bytes.
std::optional<std::uint64_t> mib_limit(std::uint64_t mib) {
  if (mib == 0) return std::nullopt;
  return halvex::files::mib_to_bytes(mib);
}

}  // namespace

extern "C" {

// Returns a new handle or null. All four texts are checked before the early return, so each bad
// argument gets its own warning; zero numeric limits leave the matching option unset.
HalvexCapture* halvex_capture_start(const char* bind_addr, const char* group_addr, const char* interface_addr,
                                    const char* output_path, bool timestamp_filename, uint64_t duration_per_file,
                                    uint64_t size_per_file_mb, uint64_t max_total_duration, uint64_t max_total_size_mb,
                                    uint64_t max_total_datagrams) {
  constexpr const char* kFunction = "halvex_capture_start";
  return fenced_logged({kLogTarget, kFunction}, nullptr, [&]() -> HalvexCapture* {
    auto bind = text(bind_addr, "bind_addr", kFunction);
    auto group = text(group_addr, "group_addr", kFunction);
    auto interface = text(interface_addr, "interface_addr", kFunction);
    auto path = text(output_path, "output_path", kFunction);
    if (!bind || !group || !interface || !path) return nullptr;
    halvex::capture::CaptureConfig config;
    config.multicast = halvex::MulticastReceiverConfig::with_interface(*bind, *group, *interface);
    config.output_path = *path;
    config.timestamp_filename = timestamp_filename;
    config.duration_per_file = limit(duration_per_file);
    config.size_per_file = mib_limit(size_per_file_mb);
    config.max_total_duration = limit(max_total_duration);
    config.max_total_size = mib_limit(max_total_size_mb);
    config.max_total_datagrams = limit(max_total_datagrams);
    auto session = halvex::capture::CaptureSession::start(std::move(config));
    if (!session.ok()) {
      HLOG_ERROR(kLogTarget, "{}: {}", kFunction, session.error().chain());
      return nullptr;
    }
    // Ownership of the handle passes to the caller.
    return new HalvexCapture{std::move(session).value()};
  });
}

// Returns 1 with `status` filled; returns 0 for null arguments or when reading the status threw.
int32_t halvex_capture_status(const HalvexCapture* capture, HalvexCaptureStatus* status) {
  if (capture == nullptr || status == nullptr) return 0;
  return fenced(0, [&] {
    const halvex::capture::CaptureStatus s = capture->session->status();
    *status = HalvexCaptureStatus{s.running, s.failed,    s.files,         s.datagrams,
                                  s.bytes,   s.truncated, s.sequence_gaps, s.duplicates};
    return 1;
  });
}

// Copies the path with its NUL and returns its length without the NUL. Returns -1 for null
// arguments or a throw, and -2 when it does not fit; for example, "a.cap" needs a capacity of 6
// and returns 5.
int32_t halvex_capture_current_file(const HalvexCapture* capture, char* buffer, size_t capacity) {
  if (capture == nullptr || buffer == nullptr) return -1;
  return fenced(-1, [&] {
    const std::string path = capture->session->status().current_file;
    if (path.size() + 1 > capacity || path.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
      return -2;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<int32_t>(path.size());
  });
}

// Returns 1 when the session stopped cleanly, 0 when stop reported a failure or threw, and -1 for
// null. The handle must still be freed afterwards.
int32_t halvex_capture_stop(HalvexCapture* capture) {
  if (capture == nullptr) return -1;
  return fenced_logged({kLogTarget, "halvex_capture_stop"}, 0, [&] {
    const halvex::Status stopped = capture->session->stop();
    if (stopped.ok()) return 1;
    HLOG_ERROR(kLogTarget, "Capture failed: {}", stopped.error().chain());
    return 0;
  });
}

// Deleting null does nothing, so a null handle is accepted here.
void halvex_capture_free(HalvexCapture* capture) {
  fenced([&] { delete capture; });
}

// The PeltraConfig handle's value configures the processor; a null config is logged and yields
// null.
HalvexCaptureProcessor* halvex_capture_open(const char* path, const PeltraConfig* config) {
  return fenced_logged({kLogTarget, "halvex_capture_open"}, nullptr, [&]() -> HalvexCaptureProcessor* {
    auto file = text(path, "path", "halvex_capture_open");
    if (!file) return nullptr;
    if (config == nullptr) {
      HLOG_WARN(kLogTarget, "halvex_capture_open: config is null");
      return nullptr;
    }
    auto processor = halvex::capture::OfflineProcessor::open(*file, config->value);
    if (!processor.ok()) {
      HLOG_ERROR(kLogTarget, "halvex_capture_open: {}", processor.error().chain());
      return nullptr;
    }
    auto* handle = new HalvexCaptureProcessor();
    handle->processor = std::move(processor).value();
    return handle;
  });
}

// Returns the serialized frame's byte count, 0 at the end of the file, -1 on a read error or an
// empty or oversized frame, -2 when the buffer is too small, and -3 for null arguments.
int32_t halvex_capture_next_frame(HalvexCaptureProcessor* processor, uint8_t* buffer, size_t capacity) {
  if (processor == nullptr || buffer == nullptr) return -3;
  return fenced_logged({kLogTarget, "halvex_capture_next_frame"}, -1, [&]() -> int32_t {
    // A new frame is read only once the previous one was delivered.
    if (!processor->frame_pending) {
      auto more = processor->processor->next_frame(processor->frame);
      if (!more.ok()) {
        HLOG_ERROR(kLogTarget, "halvex_capture_next_frame: {}", more.error().chain());
        return -1;
      }
      if (!*more) return 0;
      processor->frame_pending = true;
    }
    const std::size_t needed = processor->frame.serialized_size();
    if (needed == 0 || needed > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return -1;
    // frame_pending stays set, so the caller can retry with capacity of at least `needed` and
    // receive this same frame.
    if (needed > capacity) return -2;
    auto written = processor->frame.serialize_to_buffer(std::span<std::uint8_t>(buffer, capacity));
    if (!written.ok()) return -2;
    processor->frame_pending = false;
    return static_cast<int32_t>(*written);
  });
}

void halvex_capture_close(HalvexCaptureProcessor* processor) {
  fenced([&] { delete processor; });
}

// The options are validated and the file is opened here only to report errors before any thread
// starts. That reader is discarded, and the thread is given the path.
HalvexReplay* halvex_replay_start(const char* path, const char* destination, const char* interface_addr, double speed,
                                  bool loop) {
  constexpr const char* kFunction = "halvex_replay_start";
  return fenced_logged({kLogTarget, kFunction}, nullptr, [&]() -> HalvexReplay* {
    auto file = text(path, "path", kFunction);
    auto to = text(destination, "destination", kFunction);
    auto from = text(interface_addr, "interface_addr", kFunction);
    if (!file || !to || !from) return nullptr;
    halvex::capture::ReplayOptions options;
    options.destination = *to;
    options.interface_addr = *from;
    options.speed = speed;
    options.loop = loop;
    halvex::Status valid = options.validate();
    if (valid.ok()) {
      auto readable = halvex::capture::CaptureReader::open(*file);
      if (!readable.ok()) valid = std::move(readable).error();
    }
    if (!valid.ok()) {
      HLOG_ERROR(kLogTarget, "{}: {}", kFunction, valid.error().chain());
      return nullptr;
    }
    auto* replay = new HalvexReplay();
    // The thread holds the raw handle, so the handle must outlive it; halvex_replay_free joins
    // before deleting. The path and options are copied into the thread.
    replay->thread = std::thread([replay, file = *file, options] {
      auto outcome = halvex::capture::replay(file, options, &replay->stop);
      if (!outcome.ok()) HLOG_ERROR(kLogTarget, "Replay failed: {}", outcome.error().chain());
      std::lock_guard lock(replay->mutex);
      // Storing the outcome under the mutex is what turns `running` false in halvex_replay_stats.
      replay->outcome.emplace(std::move(outcome));
    });
    return replay;
  });
}

// `running` stays true until the thread stores its outcome. A failed replay sets `failed` and
// leaves the other fields zero.
int32_t halvex_replay_stats(const HalvexReplay* replay, HalvexReplayStats* stats) {
  if (replay == nullptr || stats == nullptr) return 0;
  return fenced_logged({kLogTarget, "halvex_replay_stats"}, 0, [&] {
    std::lock_guard lock(replay->mutex);
    *stats = HalvexReplayStats{};
    stats->running = !replay->outcome.has_value();
    if (replay->outcome) {
      if (replay->outcome->ok()) {
        const halvex::capture::ReplayStats& s = replay->outcome->value();
        stats->datagrams = s.datagrams;
        stats->loops = s.loops;
        stats->max_late_ns = s.max_late_ns;
        stats->mean_late_ns = s.mean_late_ns;
        stats->elapsed_s = s.elapsed_s;
      } else {
        stats->failed = true;
      }
    }
    return 1;
  });
}

// Bytes and send errors appear only after a successful finish; they read zero while running or
// after a failure.
int32_t halvex_replay_sends(const HalvexReplay* replay, HalvexReplaySends* sends) {
  if (replay == nullptr || sends == nullptr) return 0;
  return fenced_logged({kLogTarget, "halvex_replay_sends"}, 0, [&] {
    std::lock_guard lock(replay->mutex);
    *sends = HalvexReplaySends{};
    if (replay->outcome && replay->outcome->ok()) {
      sends->bytes = replay->outcome->value().bytes;
      sends->send_errors = replay->outcome->value().send_errors;
    }
    return 1;
  });
}

// Blocks until the replay ends by itself. After the first join the thread is no longer joinable,
// so a later call returns at once.
void halvex_replay_wait(HalvexReplay* replay) {
  if (replay == nullptr) return;
  fenced([&] {
    if (replay->thread.joinable()) replay->thread.join();
  });
}

// Sets the stop flag the replay was given, joins the thread, and only then deletes the handle.
void halvex_replay_free(HalvexReplay* replay) {
  if (replay == nullptr) return;
  fenced([&] {
    replay->stop = true;
    if (replay->thread.joinable()) replay->thread.join();
    delete replay;
  });
}

}  // extern "C"
