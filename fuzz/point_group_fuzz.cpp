// PointGroup datagrams come from any host on the network: decoding one, and
// passing a stream of them through the noise filter and frame assembly, must
// neither crash nor allocate beyond the reader's limits.
//
// Input: the whole input is first decoded as one datagram; then it is read as
// a stream of datagrams, each preceded by its length (2 bytes, little endian),
// and fed to two fresh clients' worth of state: noise filter with valid points
// only, and pass-through with every point.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "frame/wrappers.h"
#include "points/copying_frame_slot.h"
#include "points/passthrough.h"
#include "points/point_group_assembler.h"
#include "points/spn.h"

using namespace halvex;
using namespace halvex::points;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);

  PointGroupWrapper group;
  (void)group.update_from_buffer(input);

  SinglePointNoiseFilter spn;
  PassThroughProcessor pass;
  CopyingFrameSlot slot;
  GroupCounters counters;
  PointGroupAssembler filtered(spn, slot, counters, {.filter_points = true, .use_msg_stamps = true});
  PointGroupAssembler unfiltered(pass, slot, counters, {.filter_points = false, .use_msg_stamps = false});
  HalvexFrameWrapper frame;
  std::vector<std::uint8_t> encoded(1 << 16);

  while (input.size() >= 2) {
    const std::size_t len = std::min<std::size_t>(input[0] | (input[1] << 8), input.size() - 2);
    const auto datagram = input.subspan(2, len);
    input = input.subspan(2 + len);
    filtered.on_datagram(datagram);
    unfiltered.on_datagram(datagram);
    if (const auto n = slot.move_latest_into(encoded)) {
      if (!frame.update_from_buffer(std::span(encoded).first(*n))) __builtin_trap();  // our own frame must decode
    }
  }
  return 0;
}
