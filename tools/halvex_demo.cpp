// halvex_demo: builds a synthetic frame and prints its summary.
#include <cstdio>

#include "frame/test_frame.h"

int main() {
  auto frame = halvex::make_test_frame({.timestamp_seconds = 1'700'000'000, .frame_index = 1});
  if (!frame) {
    std::fprintf(stderr, "halvex_demo: %s\n", frame.error().message().c_str());
    return 1;
  }
  frame->print_info();
  return 0;
}
