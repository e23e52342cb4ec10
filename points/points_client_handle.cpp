// Set-up of a points client on a runtime of its own.
#include "points/points_client_handle.h"

#include <exception>
#include <string>

#include "points/passthrough.h"
#include "points/spn.h"

namespace halvex::points {

namespace {

std::unique_ptr<PointGroupHandler> make_handler(bool disable_spn) {
  if (disable_spn) return std::make_unique<PassThroughProcessor>();
  return std::make_unique<SinglePointNoiseFilter>(SpnConfig{2.2f, 0.3f, 1});
}

}  // namespace

Result<std::unique_ptr<PointsClientHandle>> PointsClientHandle::create(const UdpReceiverConfig& config,
                                                                       const PointsClientOptions& options) {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    return Error("Failed to create runtime", Error(e.what()));
  }
  std::unique_ptr<PointsClient> client;
  try {
    // Inside the client's runtime: the socket registers with it and the
    // receive task starts on it.
    Runtime::Enter inside(*runtime);
    auto created = PointsClient::create(config, options.filter_points, options.use_msg_stamps, options.track_timing,
                                        make_handler(options.disable_spn), options.frame_queue_depth);
    if (!created) return Error("Failed to create client", Error(created.error().message()));
    client = std::move(*created);
  } catch (const std::exception& e) {
    return Error("Failed to create client", Error(e.what()));
  }
  return std::unique_ptr<PointsClientHandle>(new PointsClientHandle(std::move(runtime), std::move(client)));
}

PointsClientHandle::~PointsClientHandle() {
  client_.reset();  // before the runtime its task runs on
  runtime_.reset();
}

}  // namespace halvex::points
