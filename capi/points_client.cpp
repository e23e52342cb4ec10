// C entry points of the points client. Nothing is logged here and no
// exception crosses into the caller: every failure becomes a null handle or
// a return code.
#include "capi/text_argument.h"
#include "halvex/points_client.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "points/passthrough.h"
#include "points/points_client.h"
#include "points/spn.h"
#include "runtime/runtime.h"
#include "udp/config.h"

struct HalvexPointsRuntime {
  halvex::Runtime runtime;
};

struct HalvexPointsClient {
  std::unique_ptr<halvex::points::PointsClient> client;
};

namespace {

using halvex::points::PointsClient;

std::optional<std::string> text_arg(const char* text) {
  auto view = halvex::capi::text_argument(text);
  if (!view) return std::nullopt;
  return std::string(*view);
}

std::unique_ptr<halvex::points::PointGroupHandler> make_handler(bool disable_spn) {
  if (disable_spn) return std::make_unique<halvex::points::PassThroughProcessor>();
  return std::make_unique<halvex::points::SinglePointNoiseFilter>(halvex::points::SpnConfig{2.2f, 0.3f, 1});
}

PointsClientHandle make_client(const halvex::UdpReceiverConfig& config, bool filter_points, bool disable_spn) {
  auto runtime = std::make_unique<HalvexPointsRuntime>();
  auto client = [&] {
    // Inside the client's runtime: the socket registers with it and the
    // receive task starts on it.
    halvex::Runtime::Enter inside(runtime->runtime);
    return PointsClient::create(config, filter_points, /*use_msg_stamps=*/false, /*track_timing=*/false,
                                make_handler(disable_spn));
  }();
  if (!client) return PointsClientHandle{nullptr, nullptr};  // the runtime shuts down on return
  auto holder = std::make_unique<HalvexPointsClient>();
  holder->client = std::move(*client);
  return PointsClientHandle{holder.release(), runtime.release()};
}

}  // namespace

extern "C" PointsClientHandle new_multicast_points_client_c(const char* bind_addr, const char* group_addr,
                                                            const char* interface_addr, bool filter_points,
                                                            bool disable_spn) {
  try {
    auto bind = text_arg(bind_addr);
    auto group = text_arg(group_addr);
    auto iface = text_arg(interface_addr);
    if (!bind || !group || !iface) return PointsClientHandle{nullptr, nullptr};
    const halvex::UdpReceiverConfig config =
        halvex::MulticastReceiverConfig::with_interface(std::move(*bind), std::move(*group), std::move(*iface));
    return make_client(config, filter_points, disable_spn);
  } catch (...) {
    return PointsClientHandle{nullptr, nullptr};
  }
}

extern "C" PointsClientHandle new_unicast_points_client_c(const char* bind_addr, bool filter_points,
                                                          bool disable_spn) {
  try {
    auto bind = text_arg(bind_addr);
    if (!bind) return PointsClientHandle{nullptr, nullptr};
    const halvex::UdpReceiverConfig config = halvex::UnicastReceiverConfig{std::move(*bind)};
    return make_client(config, filter_points, disable_spn);
  } catch (...) {
    return PointsClientHandle{nullptr, nullptr};
  }
}

extern "C" int32_t move_latest_into_c(PointsClientHandle* handle, uint8_t* buffer, size_t buffer_len) {
  try {
    if (handle == nullptr || handle->client == nullptr || handle->client->client == nullptr) return -1;
    // A null buffer holds nothing; a frame longer than the return type can
    // count is treated as not fitting.
    const std::size_t usable = buffer == nullptr ? 0 : std::min<std::size_t>(buffer_len, INT32_MAX);
    const auto written = handle->client->client->move_latest_into(std::span<std::uint8_t>(buffer, usable));
    return written ? static_cast<int32_t>(*written) : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" void free_points_client(HalvexPointsClient* client, HalvexPointsRuntime* runtime) {
  try {
    delete client;
  } catch (...) {
  }
  try {
    delete runtime;
  } catch (...) {
  }
}
