// Feeds arbitrary datagrams to the sensor packet parser. ASan catches any read
// outside the datagram; the checks below catch a parse that accepts the wrong
// sizes or decodes a field from the wrong place (re-encoding must give back
// the same bytes).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "peltra/contract/packet.h"

using namespace halvex::peltra;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that a read one byte past the end is caught.
  std::vector<std::uint8_t> datagram(data, data + size);
  const auto result = PeltraUdpPacket::parse(datagram);
  if (!result.ok()) {
    check(!result.error().message().empty());
    return 0;
  }
  const PeltraUdpPacket& packet = *result;
  check(size >= kPacketOverhead);
  check(packet.opcode == datagram[0] && packet.opcode >= 1 && packet.opcode <= 6);
  check(packet.sequence_id == (datagram[1] | (datagram[2] << 8)));
  check(std::memcmp(packet.header_bytes.data(), datagram.data() + 3, 8) == 0);
  check(packet.trailer == (datagram[size - 2] | (datagram[size - 1] << 8)));
  const std::uint8_t* payload = datagram.data() + 11;
  const std::size_t payload_size = size - kPacketOverhead;

  std::uint8_t encoded[kHealthPayloadSize];
  if (const auto* dsp = std::get_if<DspMessage>(&packet.payload)) {
    check(payload_size == kDspPayloadSize);
    dsp->encode(encoded);
    check(std::memcmp(encoded, payload, kDspPayloadSize) == 0);
  } else if (const auto* health = std::get_if<HealthMessage>(&packet.payload)) {
    check(payload_size == kHealthPayloadSize);
    health->encode(encoded);
    check(std::memcmp(encoded, payload, kHealthPayloadSize) == 0);
  } else if (const auto* sdl = std::get_if<SdlMessage>(&packet.payload)) {
    check(payload_size == kSdlPayloadSize);
    check(std::memcmp(sdl->field0.data(), payload, 7) == 0);
    check(sdl->field1 == (payload[7] | (payload[8] << 8)));
  } else {
    const std::vector<std::uint8_t>* raw = nullptr;
    if (const auto* o = std::get_if<Opcode1>(&packet.payload)) raw = &o->payload;
    if (const auto* o = std::get_if<Opcode2>(&packet.payload)) raw = &o->payload;
    if (const auto* o = std::get_if<Opcode3>(&packet.payload)) raw = &o->payload;
    check(raw != nullptr && raw->size() == payload_size);
    check(payload_size == 0 || std::memcmp(raw->data(), payload, payload_size) == 0);
  }
  return 0;
}
