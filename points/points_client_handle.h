// PointsClientHandle bundles a points client with a runtime of its own that
// runs its receive task, as PeltraClientHandle does for the sensor client;
// the C API and the Python classes build their clients through it.
#pragma once

#include <memory>

#include "core/error.h"
#include "points/points_client.h"
#include "runtime/runtime.h"
#include "udp/config.h"

namespace halvex::points {

struct PointsClientOptions {
  bool filter_points = true;
  bool use_msg_stamps = false;
  bool track_timing = false;
  // Pass groups through unchanged instead of removing single-point noise.
  bool disable_spn = false;
  // 0: hand frames over through the latest-frame slot; otherwise through a
  // queue of this many frames (every frame, in order).
  std::size_t frame_queue_depth = 0;
};

class PointsClientHandle {
 public:
  // Builds the runtime, then the client inside it. Either failure is the
  // cause of an outer error saying which step failed ("Failed to create
  // runtime", "Failed to create client"). Throws only when even the error
  // cannot be allocated.
  static Result<std::unique_ptr<PointsClientHandle>> create(const UdpReceiverConfig& config,
                                                            const PointsClientOptions& options);

  PointsClientHandle(const PointsClientHandle&) = delete;
  PointsClientHandle& operator=(const PointsClientHandle&) = delete;
  // Releases the client (drop report, receive task ended, socket closed),
  // then the runtime its task ran on.
  ~PointsClientHandle();

  PointsClient& client() noexcept { return *client_; }
  const PointsClient& client() const noexcept { return *client_; }

  // Hands both parts over to a caller that keeps them apart (the C API
  // returns them as two objects); the client must be released first.
  std::unique_ptr<PointsClient> release_client() noexcept { return std::move(client_); }
  std::unique_ptr<Runtime> release_runtime() noexcept { return std::move(runtime_); }

 private:
  PointsClientHandle(std::unique_ptr<Runtime> runtime, std::unique_ptr<PointsClient> client)
      : runtime_(std::move(runtime)), client_(std::move(client)) {}

  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<PointsClient> client_;
};

}  // namespace halvex::points
