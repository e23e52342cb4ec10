// CaptureSession: a running capture. It joins the configured group and, on a
// runtime of its own, receives with the client's batched, kernel-timestamped
// receive (same pacing as the sensor receiver) and writes every datagram with
// its receive time through a CaptureWriter. The C and Python front doors hold one.
//
//   auto session = CaptureSession::start(config);    // files are being written
//   CaptureStatus now = (*session)->status();
//   Status ended = (*session)->stop();               // the files are complete
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/capture_writer.h"
#include "core/error.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace halvex::capture {

struct CaptureStatus {
  bool running = false;
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t truncated = 0;
  std::uint64_t sequence_gaps = 0;
  std::uint64_t duplicates = 0;
  std::uint32_t files = 0;
  std::string current_file;
  std::string end_reason;  // a limit's text, the error that ended it, or "stopped"; empty while running
  bool failed = false;     // ended by an error (end_reason tells it)
};

class CaptureSession {
 public:
  // Validates the configuration, creates the first file, opens the socket
  // and starts receiving.
  static Result<std::unique_ptr<CaptureSession>> start(CaptureConfig config);

  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;
  ~CaptureSession();

  // Ends the capture (if still running), closes the file and returns the
  // error that ended it, if one did. Calling it again returns the same.
  Status stop();
  CaptureStatus status() const;
  // Waits up to `timeout` for the capture to end by itself (a limit or an error).
  bool wait_for(std::chrono::milliseconds timeout) const;

  // The shared outcome of the capture task.
  struct Outcome {
    std::mutex mutex;
    std::string current_file;
    std::optional<std::string> end_reason;
    bool failed = false;
  };

 private:
  CaptureSession() = default;

  std::shared_ptr<CaptureCounters> counters_ = std::make_shared<CaptureCounters>();
  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
  std::unique_ptr<Runtime> runtime_;
  TaskHandle task_;
};

}  // namespace halvex::capture
