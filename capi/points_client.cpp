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

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(const unsigned char* s) {
  while (*s != 0) {
    const unsigned char c = *s;
    int extra;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c < 0x80) {
      ++s;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    ++s;
    for (int i = 0; i < extra; ++i, ++s) {
      if (*s < lo || *s > hi) return false;  // also stops at the terminating NUL
      lo = 0x80;
      hi = 0xbf;
    }
  }
  return true;
}

std::optional<std::string> text_arg(const char* text) {
  if (text == nullptr || !is_utf8(reinterpret_cast<const unsigned char*>(text))) return std::nullopt;
  return std::string(text);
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
