// OfflineProcessor: the sensor client's whole processing on a capture, with
// no socket and no runtime. Each datagram the reader delivers goes, with its
// capture time as receive time, through the receiver's batching rules
// (sequence checks, batch ends, heartbeat handling) and then, batch by
// batch, through the client's pipeline; every frame the assembler publishes
// is handed out in order. The same datagrams give the same frames as the
// live client, on every run.
//
//   auto processor = OfflineProcessor::open("drive.pcap", config);
//   HalvexFrameWrapper frame;
//   while (auto more = processor->next_frame(frame); more.ok() && *more) use(frame);
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>

#include "capture/capture_reader.h"
#include "core/error.h"
#include "frame/wrappers.h"
#include "peltra/client/peltra_config.h"
#include "peltra/receiver/drops_report.h"

namespace halvex::peltra {
class PointsPipeline;
class DatagramHandler;
class FrameReader;
}  // namespace halvex::peltra

namespace halvex::capture {

class OfflineProcessor {
 public:
  // Validates the configuration, builds the pipeline and opens the capture,
  // keeping only datagrams for the configuration's group and port.
  static Result<std::unique_ptr<OfflineProcessor>> open(const std::filesystem::path& path,
                                                        const peltra::PeltraConfig& config);
  // As open(), with a reader already set up (its filter is used as it is).
  static Result<std::unique_ptr<OfflineProcessor>> create(CaptureReader reader, const peltra::PeltraConfig& config);

  OfflineProcessor(const OfflineProcessor&) = delete;
  OfflineProcessor& operator=(const OfflineProcessor&) = delete;
  ~OfflineProcessor();

  // Moves the next frame into `target` (its old content is recycled) and
  // returns true; false at the end of the capture. A frame still being
  // assembled when the capture ends is not handed out (the live client would
  // not have published it either). Errors are the reader's.
  Result<bool> next_frame(HalvexFrameWrapper& target);

  const CaptureReader& reader() const noexcept { return reader_; }
  peltra::PeltraReceiverDropsReport receiver_drops() const;
  std::uint64_t frames() const noexcept { return frames_; }
  // Capture time of the first and the latest datagram processed (ns since the epoch).
  std::int64_t first_time_ns() const noexcept { return first_time_ns_; }
  std::int64_t last_time_ns() const noexcept { return last_time_ns_; }

 private:
  class PipelineSink;
  explicit OfflineProcessor(CaptureReader reader);

  CaptureReader reader_;
  std::shared_ptr<peltra::ReceiverCounters> counters_;
  std::unique_ptr<peltra::PointsPipeline> pipeline_;
  std::unique_ptr<peltra::FrameReader> frame_reader_;
  std::unique_ptr<PipelineSink> sink_;
  std::unique_ptr<peltra::DatagramHandler> handler_;
  std::deque<HalvexFrameWrapper> ready_;   // published, not yet handed out
  std::vector<HalvexFrameWrapper> spare_;  // handed-back storage for the next frames
  std::size_t slot_size_ = 65536;
  std::uint64_t frames_ = 0;
  std::int64_t first_time_ns_ = 0;
  std::int64_t last_time_ns_ = 0;
};

}  // namespace halvex::capture
