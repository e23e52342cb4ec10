// Capture reader on arbitrary bytes: opening, then reading every datagram
// with a filter. Nothing may crash, hang or read outside a record.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capture/capture_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Half the inputs filter on the sensor's usual group and port.
  const bool filtered = size > 0 && (data[size - 1] & 1) != 0;
  halvex::capture::CaptureFilter filter;
  if (filtered) {
    filter.destination_address = 0xE0000001;
    filter.destination_port = 5678;
  }
  auto reader = halvex::capture::CaptureReader::open_memory({data, size}, "fuzz.pcap", filter);
  if (!reader.ok()) return 0;
  std::uint64_t bytes = 0;
  for (int i = 0; i < 100000; ++i) {
    auto next = reader->next();
    if (!next.ok() || !*next) break;
    // Touch every byte the reader hands out: it must lie inside the input.
    for (std::uint8_t b : (*next)->payload) bytes += b;
  }
  return bytes == 0xFFFFFFFFFFFFFFFF ? 1 : 0;
}
