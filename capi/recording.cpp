// C entry points of the recorder and the playback. Every call is fenced:
// no exception leaves, failures become the documented codes.
#include "halvex/recording.h"

#include <climits>
#include <string_view>

#include "capi/entry_point.h"
#include "files/limits.h"
#include "log/log.h"
#include "recording/playback.h"
#include "recording/recorder.h"

using halvex::HalvexFrameWrapper;
using halvex::recording::HalvexPlaybackBase;
using halvex::recording::HalvexRecorder;
using halvex::recording::RecorderConfig;
using halvex::recording::RecordStatus;

// Most calls take the address of the caller's handle variable. halvex_recorder_finalize takes the
// handle itself and frees it.
struct HalvexRecorderHandle {
  HalvexRecorder recorder;
  // update_from_buffer overwrites this frame on each call, so only the most recent frame's decoded
  // state is kept.
  HalvexFrameWrapper frame;  // decoding target, reused for every frame
};

struct HalvexPlaybackHandle {
  HalvexPlaybackBase playback;
};

namespace {

// Log target of the creation message.
constexpr std::string_view kLogTarget = "halvex_recorder::cbind";

// The handle behind the caller's variable, or null.
template <typename Handle>
Handle* handle_at(Handle** address) noexcept {
  // A null address and a null stored handle both yield null, which each entry point maps to its
  // own error code.
  return address == nullptr ? nullptr : *address;
}

using halvex::capi::fenced;
using halvex::capi::text_argument;

// The C interface uses 0 for "no limit". For example, frames_per_file 0 becomes nullopt and 500
// stays 500.
template <typename T>
std::optional<T> limit(T value) {
  return value == 0 ? std::nullopt : std::optional<T>(value);
}

}  // namespace

extern "C" {

HalvexRecorderHandle* halvex_recorder_create(const char* output_path, bool timestamp_filename, uint32_t frames_per_file,
                                             uint64_t duration_per_file, uint64_t size_per_file_mb,
                                             uint32_t max_total_frames, uint64_t max_total_duration,
                                             uint64_t max_total_size_mb, uint64_t buffer_size_mb) {
  return fenced(nullptr, [&]() -> HalvexRecorderHandle* {
    const auto path = text_argument(output_path);
    if (!path) return nullptr;
    RecorderConfig config;
    config.output_path = std::string(*path);
    config.timestamp_filename = timestamp_filename;
    config.frames_per_file = limit(frames_per_file);
    config.duration_per_file = limit(duration_per_file);
    // The zero test is applied to the byte count after conversion from MiB, not to the MiB
    // argument itself.
    config.size_per_file = limit(halvex::files::mib_to_bytes(size_per_file_mb));
    config.max_total_frames = limit(max_total_frames);
    config.max_total_duration = limit(max_total_duration);
    config.max_total_size = limit(halvex::files::mib_to_bytes(max_total_size_mb));
    const std::uint64_t buffer_bytes = halvex::files::mib_to_bytes(buffer_size_mb);
    // On targets where size_t is narrower than 64 bits, an oversized buffer request is clamped to
    // SIZE_MAX instead of wrapping.
    config.buffer_size = buffer_bytes > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(buffer_bytes);
    HLOG_INFO(kLogTarget, "Creating HalvexRecorder with config:\n{}", config.to_string());

    halvex::Result<HalvexRecorder> recorder = HalvexRecorder::create(std::move(config));
    // A configuration that HalvexRecorder::create rejects gives a null handle, with no code that
    // says why.
    if (!recorder.ok()) return nullptr;
    // The frame starts default-constructed and is filled by the first record_frame call.
    return new HalvexRecorderHandle{std::move(recorder).value(), {}};
  });
}

int32_t halvex_recorder_record_frame(HalvexRecorderHandle** recorder, const uint8_t* data, size_t length) {
  HalvexRecorderHandle* handle = handle_at(recorder);
  // Returns -2 for a bad argument, -1 for a decode or record failure or a caught exception, and
  // otherwise 0 for Ok, 1 for Split and 2 for Stop.
  if (handle == nullptr || data == nullptr) return -2;
  return fenced(-1, [&] {
    // The caller's bytes are decoded into the reused frame before recording, so a malformed buffer
    // fails here and is never recorded.
    if (!handle->frame.update_from_buffer(std::span<const std::uint8_t>(data, length)).ok()) return -1;
    halvex::Result<RecordStatus> status = handle->recorder.record_frame(handle->frame);
    if (!status.ok()) return -1;
    switch (status->kind) {
      case RecordStatus::Kind::Ok:
        return 0;
      case RecordStatus::Kind::Split:
        return 1;
      case RecordStatus::Kind::Stop:
        return 2;
    }
    // Reached only when kind holds a value outside the three handled enumerators.
    return -1;
  });
}

uint32_t halvex_recorder_frames_recorded(HalvexRecorderHandle** recorder) {
  HalvexRecorderHandle* handle = handle_at(recorder);
  // UINT32_MAX marks a missing handle. This getter and the split count are not fenced.
  return handle == nullptr ? UINT32_MAX : handle->recorder.total_frames();
}

uint32_t halvex_recorder_split_count(HalvexRecorderHandle** recorder) {
  HalvexRecorderHandle* handle = handle_at(recorder);
  return handle == nullptr ? UINT32_MAX : handle->recorder.file_count();
}

int32_t halvex_recorder_finalize(HalvexRecorderHandle* recorder) {
  if (recorder == nullptr) return -1;
  // finalize consumes the recorder. The handle is then deleted whether finalize succeeded, failed
  // or threw, so the caller must not use the pointer again. Returns 1 on success, 0 on failure and
  // -1 for a null handle.
  const int32_t result = fenced(0, [&] { return std::move(recorder->recorder).finalize().ok() ? 1 : 0; });
  delete recorder;
  return result;
}

HalvexPlaybackHandle* halvex_playback_create(bool filter_points) {
  return fenced(nullptr, [&] { return new HalvexPlaybackHandle{HalvexPlaybackBase(filter_points)}; });
}

int32_t halvex_playback_open_file(HalvexPlaybackHandle** playback, const char* path) {
  HalvexPlaybackHandle* handle = handle_at(playback);
  const auto text = text_argument(path);
  if (handle == nullptr || !text) return 0;
  // Returns 1 if the file opened. A null handle, a path that text_argument rejects, a failed open
  // or a caught exception all give 0.
  return fenced(0, [&] { return handle->playback.open_file(std::string(*text)).ok() ? 1 : 0; });
}

int32_t halvex_playback_next_frame(HalvexPlaybackHandle** playback) {
  HalvexPlaybackHandle* handle = handle_at(playback);
  // Returns 1 when a frame was read, 0 at end of file, -1 for any other read error or a caught
  // exception, and -2 without a handle.
  if (handle == nullptr) return -2;
  return fenced(-1, [&] {
    const halvex::recording::FrameReadStatus status = handle->playback.next_frame();
    if (status.ok()) return 1;
    return status.error().kind == halvex::recording::FrameReadErrorKind::EndOfFile ? 0 : -1;
  });
}

int32_t halvex_playback_current_frame(HalvexPlaybackHandle** playback, uint8_t* buffer, size_t capacity) {
  HalvexPlaybackHandle* handle = handle_at(playback);
  if (handle == nullptr) return -1;
  // A null buffer gives 0 bytes without touching the frame. A missing handle is told apart as -1.
  if (buffer == nullptr) return 0;
  return fenced(0, [&] {
    halvex::Result<std::size_t> written =
        handle->playback.current_frame().serialize_to_buffer(std::span<std::uint8_t>(buffer, capacity));
    // A failed serialization and a size that int32_t cannot hold both report 0 bytes.
    if (!written.ok() || *written > static_cast<std::size_t>(INT32_MAX)) return 0;
    return static_cast<int32_t>(*written);
  });
}

int32_t halvex_playback_current_frame_index(HalvexPlaybackHandle** playback, uint64_t* index) {
  HalvexPlaybackHandle* handle = handle_at(playback);
  if (handle == nullptr || index == nullptr) return 0;
  *index = handle->playback.current_frame_index();
  return 1;
}

int32_t halvex_playback_current_frame_timestamp(HalvexPlaybackHandle** playback, int64_t* timestamp_ns) {
  HalvexPlaybackHandle* handle = handle_at(playback);
  if (handle == nullptr || timestamp_ns == nullptr) return 0;
  *timestamp_ns = handle->playback.current_frame_timestamp_ns();
  return 1;
}

bool halvex_playback_is_file_open(HalvexPlaybackHandle** playback) {
  HalvexPlaybackHandle* handle = handle_at(playback);
  return handle != nullptr && handle->playback.is_open();
}

int32_t halvex_playback_reset(HalvexPlaybackHandle** playback) {
  HalvexPlaybackHandle* handle = handle_at(playback);
  if (handle == nullptr) return 0;
  // Rewinds the playback. Returns 1 on success, and 0 on failure, a caught exception or a missing
  // handle.
  return fenced(0, [&] { return handle->playback.rewind().ok() ? 1 : 0; });
}

// Deleting a null handle does nothing.
void halvex_playback_free(HalvexPlaybackHandle* playback) { delete playback; }

}  // extern "C"
