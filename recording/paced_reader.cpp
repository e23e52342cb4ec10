// The paced reading loop.
#include "recording/paced_reader.h"

#include <cmath>
#include <cstdio>
#include <thread>

namespace halvex::recording {

Status check_rate(std::optional<double> rate) {
  if (!rate) return success();
  // Below a millionth of real time a 100 ms frame interval already takes
  // more than a day; smaller rates are mistakes that would only look like a hang.
  if (!std::isfinite(*rate) || !(*rate >= kMinimumRate)) {
    return Error::format("rate must be a finite number of at least {}, got {}", kMinimumRate, *rate);
  }
  return success();
}

Status PacedReader::open(const std::filesystem::path& path) {
  clear_pacing();
  return playback_.open_file(path);
}

Status PacedReader::open(Result<OpenedRecording> opened) {
  clear_pacing();
  if (!opened.ok()) return std::move(opened).error();
  playback_.attach(std::move(opened).value());
  return success();
}

void PacedReader::clear_pacing() noexcept {
  pacing_started_ = false;
  first_frame_ns_ = 0;
  start_.reset();
}

// Waits until the frame returned last is due; the next frame is read after
// the wait.
void PacedReader::wait_for_current_frame(const Sleeper& sleep) const {
  if (!rate_ || !pacing_started_ || !start_) return;
  const double since_first_ns =
      static_cast<double>(playback_.current_frame_timestamp_ns()) - static_cast<double>(first_frame_ns_);
  const double target_s = since_first_ns / 1e9 / *rate_;
  const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - *start_).count();
  if (!(target_s > elapsed_s)) return;  // also false for NaN
  // Bound the wait so that an absurd rate or timestamp cannot overflow it.
  constexpr double kLongestWait = 365.0 * 24 * 3600;
  const double wait_s = std::min(target_s - elapsed_s, kLongestWait);
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait_s));
  if (sleep) {
    sleep(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

Result<std::optional<HalvexFrameWrapper>> PacedReader::next(const Sleeper& sleep) {
  for (;;) {
    wait_for_current_frame(sleep);
    FrameReadStatus status = playback_.next_frame();
    if (status.ok()) {
      if (rate_ && !pacing_started_) {
        pacing_started_ = true;
        first_frame_ns_ = playback_.current_frame_timestamp_ns();
        start_ = std::chrono::steady_clock::now();
      }
      return std::optional<HalvexFrameWrapper>(playback_.current_frame());
    }
    const FrameReadError& error = status.error();
    switch (error.kind) {
      case FrameReadErrorKind::InvalidFrame:
        std::fprintf(stderr, "Warning: Skipping invalid frame: %s\n", error.message.c_str());
        std::fflush(stderr);
        continue;
      case FrameReadErrorKind::EndOfFile:
        // A pass without a single good frame would loop forever.
        if (!loopback_ || playback_.current_frame_index() == 0) return std::optional<HalvexFrameWrapper>();
        if (Status s = playback_.rewind(); !s.ok()) return std::move(s).error();
        clear_pacing();
        continue;
      default:
        return Error(fmt::format("Error: {}", error.debug_text()));
    }
  }
}

}  // namespace halvex::recording
