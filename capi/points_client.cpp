// C entry points of the points client. Nothing is logged here and no
// exception crosses into the caller: every failure becomes a null handle or
// a return code.
#include "halvex/points_client.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "capi/entry_point.h"
#include "points/points_client_handle.h"
#include "udp/config.h"

// The two halves of a points client handle, which the C header hands out
// as two objects.
static_assert(HALVEX_DEFAULT_FRAME_QUEUE_DEPTH == halvex::kDefaultFrameQueueDepth);

// Owns the runtime half of a points client handle. free_points_client deletes it only after the
// client half.
struct HalvexPointsRuntime {
  std::unique_ptr<halvex::Runtime> runtime;
};

// Owns the client half. The accessors reach the client through handle->client->client and reject a
// null at either level.
struct HalvexPointsClient {
  std::unique_ptr<halvex::points::PointsClient> client;
};

namespace {

using halvex::capi::fenced;
using halvex::capi::text_copy;

// Both halves null. Every creator returns this on failure, including when fenced catches an
// exception.
constexpr PointsClientHandle kNoClient{nullptr, nullptr};

// Zero as queue_depth is passed through unchanged by the two unqueued creators; only the queued
// creator maps zero to the default before calling here.
PointsClientHandle make_client(const halvex::UdpReceiverConfig& config, bool filter_points, bool disable_spn,
                               std::size_t queue_depth = 0) {
  halvex::points::PointsClientOptions options;
  options.filter_points = filter_points;
  options.disable_spn = disable_spn;
  options.frame_queue_depth = queue_depth;
  auto handle = halvex::points::PointsClientHandle::create(config, options);
  if (!handle) return kNoClient;
  // Both holders are allocated before anything is released from the combined handle. If an
  // allocation throws, the combined handle still owns and destroys the client and runtime, and
  // fenced turns the throw into kNoClient.
  auto runtime = std::make_unique<HalvexPointsRuntime>();
  auto holder = std::make_unique<HalvexPointsClient>();
  holder->client = (*handle)->release_client();
  runtime->runtime = (*handle)->release_runtime();
  // Releasing hands both objects to the caller. They come back only through free_points_client,
  // which takes the two halves separately.
  return PointsClientHandle{holder.release(), runtime.release()};
}

}  // namespace

extern "C" PointsClientHandle new_multicast_points_client_c(const char* bind_addr, const char* group_addr,
                                                            const char* interface_addr, bool filter_points,
                                                            bool disable_spn) {
  return fenced(kNoClient, [&] {
    auto bind = text_copy(bind_addr);
    auto group = text_copy(group_addr);
    auto iface = text_copy(interface_addr);
    // If text_copy rejects any of the three strings, the whole call fails before a socket is
    // configured.
    if (!bind || !group || !iface) return kNoClient;
    const halvex::UdpReceiverConfig config =
        halvex::MulticastReceiverConfig::with_interface(std::move(*bind), std::move(*group), std::move(*iface));
    return make_client(config, filter_points, disable_spn);
  });
}

extern "C" PointsClientHandle new_multicast_points_client_queued_c(const char* bind_addr, const char* group_addr,
                                                                   const char* interface_addr, bool filter_points,
                                                                   bool disable_spn, size_t queue_depth) {
  return fenced(kNoClient, [&] {
    auto bind = text_copy(bind_addr);
    auto group = text_copy(group_addr);
    auto iface = text_copy(interface_addr);
    if (!bind || !group || !iface) return kNoClient;
    const halvex::UdpReceiverConfig config =
        halvex::MulticastReceiverConfig::with_interface(std::move(*bind), std::move(*group), std::move(*iface));
    // A depth of 0 selects kDefaultFrameQueueDepth, which the static_assert ties to the header's
    // HALVEX_DEFAULT_FRAME_QUEUE_DEPTH. For example, 0 gives the default and 8 gives 8.
    return make_client(config, filter_points, disable_spn,
                       queue_depth == 0 ? halvex::kDefaultFrameQueueDepth : queue_depth);
  });
}

extern "C" bool points_client_frame_counts_c(const PointsClientHandle* handle, HalvexFrameCounts* counts) {
  // All pointer checks happen outside fenced, so a null handle, client or output gives false
  // without entering the client.
  if (handle == nullptr || counts == nullptr || handle->client == nullptr || handle->client->client == nullptr)
    return false;
  return fenced(false, [&] {
    const halvex::points::PointsClient& client = *handle->client->client;
    *counts = HalvexFrameCounts{};
    counts->taken = client.frames_read();
    counts->replaced = client.frames_dropped();
    if (const auto queue = client.queue_counts()) {
      counts->queue_depth = queue->depth;
      counts->waiting = queue->waiting;
      counts->overflowed = queue->overflowed;
      counts->index_gaps = queue->index_gaps;
    }
    return true;
  });
}

extern "C" PointsClientHandle new_unicast_points_client_c(const char* bind_addr, bool filter_points, bool disable_spn) {
  return fenced(kNoClient, [&] {
    auto bind = text_copy(bind_addr);
    if (!bind) return kNoClient;
    const halvex::UdpReceiverConfig config = halvex::UnicastReceiverConfig{std::move(*bind)};
    return make_client(config, filter_points, disable_spn);
  });
}

extern "C" int32_t move_latest_into_c(PointsClientHandle* handle, uint8_t* buffer, size_t buffer_len) {
  // -1 is returned only for a missing handle. A frame that was not written and a caught exception
  // both give 0.
  if (handle == nullptr || handle->client == nullptr || handle->client->client == nullptr) return -1;
  return fenced(0, [&] {
    // A null buffer holds nothing; a frame longer than the return type can
    // count is treated as not fitting.
    const std::size_t usable = buffer == nullptr ? 0 : std::min<std::size_t>(buffer_len, INT32_MAX);
    const auto written = handle->client->client->move_latest_into(std::span<std::uint8_t>(buffer, usable));
    // An empty result means nothing was written, which is reported as 0 bytes.
    return written ? static_cast<int32_t>(*written) : 0;
  });
}

extern "C" void free_points_client(HalvexPointsClient* client, HalvexPointsRuntime* runtime) {
  // Each delete is fenced on its own, so an exception from the client's destructor still lets the
  // runtime be deleted. The client goes first, and deleting a null half does nothing.
  fenced([&] { delete client; });
  fenced([&] { delete runtime; });
}
