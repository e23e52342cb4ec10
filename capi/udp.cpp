// C entry points of the plain UDP sockets. Nothing here logs or lets an
// exception out; failures become null handles, unsuccessful buffers or false.
#include "halvex/udp.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "capi/entry_point.h"
#include "udp/udp_receiver.h"
#include "udp/udp_sender.h"

// Wraps the receiver so the C header can hand it out as an opaque pointer. free_receiver releases
// it.
struct UdpReceiverHandle {
  halvex::UdpReceiver receiver;
};

// Wraps the sender the same way. free_sender releases it.
struct UdpSenderHandle {
  halvex::UdpSender sender;
};

namespace {

// The largest UDP payload over IPv4.
constexpr std::size_t kMaxDatagram = 65507;

// Stands in for the bytes of an empty datagram: not null, never read, never
// released.
std::uint8_t g_empty_datagram = 0;

// One receive area per thread, allocated on first use and reused.
std::uint8_t* receive_area() {
  // Each thread gets its own area, so concurrent receive_c calls never share one. A failed nothrow
  // allocation leaves it null, receive_c reports kFailed, and the next call tries again.
  thread_local std::unique_ptr<std::uint8_t[]> area;
  if (!area) area.reset(new (std::nothrow) std::uint8_t[kMaxDatagram]());
  return area.get();
}

UdpReceiverHandle* make_receiver(const halvex::UdpReceiverConfig& config) {
  auto receiver = halvex::UdpReceiver::create(config);
  if (!receiver) return nullptr;
  // Nothrow allocation turns memory exhaustion into a null handle; the moved-from receiver is then
  // destroyed here.
  return new (std::nothrow) UdpReceiverHandle{std::move(*receiver)};
}

UdpSenderHandle* make_sender(const halvex::UdpSenderConfig& config) {
  auto sender = halvex::UdpSender::create(config);
  if (!sender) return nullptr;
  return new (std::nothrow) UdpSenderHandle{std::move(*sender)};
}

// The failure value: no bytes, a length of 0 and success false.
constexpr UdpBuffer kFailed{nullptr, 0, false};

using halvex::capi::fenced;
using halvex::capi::text_argument;

}  // namespace

extern "C" {

UdpReceiverHandle* new_unicast_receiver_c(const char* bind_addr) {
  return fenced(nullptr, [&]() -> UdpReceiverHandle* {
    auto bind = text_argument(bind_addr);
    if (!bind) return nullptr;
    // The address string is copied into the configuration, so the caller's text may be released
    // after the call.
    return make_receiver(halvex::UnicastReceiverConfig{std::string(*bind)});
  });
}

UdpReceiverHandle* new_multicast_receiver_c(const char* bind_addr, const char* group_addr, const char* interface_addr) {
  return fenced(nullptr, [&]() -> UdpReceiverHandle* {
    auto bind = text_argument(bind_addr);
    if (!bind) return nullptr;
    auto group = text_argument(group_addr);
    if (!group) return nullptr;
    auto interface = text_argument(interface_addr);
    if (!interface) return nullptr;
    // The arguments are checked in order, and the first one that text_argument rejects ends the
    // call with null.
    return make_receiver(halvex::MulticastReceiverConfig::with_interface(std::string(*bind), std::string(*group),
                                                                         std::string(*interface)));
  });
}

UdpBuffer receive_c(const UdpReceiverHandle* receiver) {
  return fenced(kFailed, [&]() -> UdpBuffer {
    if (receiver == nullptr) return kFailed;
    std::uint8_t* area = receive_area();
    if (area == nullptr) return kFailed;
    // Receives into the per-thread area of kMaxDatagram bytes, then copies out only the received
    // length.
    auto received = receiver->receiver.receive_into({area, kMaxDatagram});
    if (!received) return kFailed;
    const std::size_t n = *received;
    // An empty datagram succeeds with the shared sentinel instead of null. Callers can then tell
    // it from a failure by the success flag and not by the pointer.
    if (n == 0) return UdpBuffer{&g_empty_datagram, 0, true};
    // For example, a 1200-byte datagram gets a malloc of 1200 bytes, which the caller must hand
    // back to free_buffer.
    auto* data = static_cast<std::uint8_t*>(std::malloc(n));
    if (data == nullptr) return kFailed;
    std::memcpy(data, area, n);
    return UdpBuffer{data, n, true};
  });
}

void free_buffer(uint8_t* data, size_t len) {
  // Only buffers that receive_c got from malloc reach free. Null, zero-length and sentinel buffers
  // return at once.
  if (data == nullptr || len == 0 || data == &g_empty_datagram) return;
  std::free(data);
}

void free_receiver(UdpReceiverHandle* receiver) { delete receiver; }

UdpSenderHandle* new_unicast_sender_c(const char* bind_addr, const char* target_addr) {
  return fenced(nullptr, [&]() -> UdpSenderHandle* {
    // The target is checked before the bind address; a rejected string in either position gives
    // null.
    auto target = text_argument(target_addr);
    if (!target) return nullptr;
    auto bind = text_argument(bind_addr);
    if (!bind) return nullptr;
    return make_sender(halvex::UnicastSenderConfig{std::string(*bind), std::string(*target)});
  });
}

UdpSenderHandle* new_multicast_sender_c(const char* bind_addr, const char* group_addr, uint32_t ttl) {
  return fenced(nullptr, [&]() -> UdpSenderHandle* {
    auto bind = text_argument(bind_addr);
    if (!bind) return nullptr;
    auto group = text_argument(group_addr);
    if (!group) return nullptr;
    // A TTL of 0 selects 5. Any other value is passed through.
    return make_sender(halvex::MulticastSenderConfig{std::string(*bind), std::string(*group), ttl == 0 ? 5u : ttl});
  });
}

bool send_c(UdpSenderHandle* const* sender, const uint8_t* data, size_t len) {
  return fenced(false, [&] {
    // The sender arrives as the address of the caller's handle variable, so both levels are
    // checked.
    if (sender == nullptr || *sender == nullptr) return false;
    // Null data is accepted only with length 0. The span then gets a non-null pointer to kNothing,
    // and an empty datagram is sent.
    if (data == nullptr && len != 0) return false;
    static const std::uint8_t kNothing = 0;
    const std::uint8_t* bytes = data != nullptr ? data : &kNothing;
    return (*sender)->sender.send({bytes, len}).ok();
  });
}

void free_sender(UdpSenderHandle* sender) { delete sender; }

}  // extern "C"
