// Paced playback: HalvexPlaybackBase plus real-time pacing (`rate`), endless
// repetition (`loopback`) and skipping of frames of the wrong kind. This is
// the reading loop behind the Python HalvexPlayback iterator.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/error.h"
#include "frame/wrappers.h"
#include "recording/playback.h"

namespace halvex::recording {

// The slowest pacing rate: a millionth of real time.
inline constexpr double kMinimumRate = 1e-6;

// A pacing rate must be a finite number of at least kMinimumRate (none means
// no pacing): zero or a vanishing rate would wait forever, a negative or NaN
// rate not at all.
Status check_rate(std::optional<double> rate);

class PacedReader {
 public:
  // Waits for the given time; the default sleeps the calling thread. A
  // front door may supply one that stays responsive while it waits.
  using Sleeper = std::function<void(std::chrono::nanoseconds)>;

  PacedReader(std::optional<double> rate, bool loopback, bool filter_points)
      : playback_(filter_points), rate_(rate), loopback_(loopback) {}

  // Clears the pacing state, then opens the file.
  Status open(const std::filesystem::path& path);
  // The same with a file opened beforehand (HalvexPlaybackBase::open_recording).
  Status open(Result<OpenedRecording> opened);
  // Back to the first frame; the pacing state is left as it is.
  Status reset() { return playback_.rewind(); }

  // One step of the iteration: the next frame, nothing at the end of the
  // file (without loopback), or an error whose message is ready to show.
  // Frames of the wrong kind are skipped with a warning on standard error.
  Result<std::optional<HalvexFrameWrapper>> next(const Sleeper& sleep);

  const HalvexPlaybackBase& playback() const noexcept { return playback_; }
  std::optional<double> rate() const noexcept { return rate_; }
  bool loopback() const noexcept { return loopback_; }

 private:
  void clear_pacing() noexcept;
  void wait_for_current_frame(const Sleeper& sleep) const;

  HalvexPlaybackBase playback_;
  std::optional<double> rate_;
  bool loopback_;
  bool pacing_started_ = false;
  std::int64_t first_frame_ns_ = 0;
  std::optional<std::chrono::steady_clock::time_point> start_;
};

}  // namespace halvex::recording
