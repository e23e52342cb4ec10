// The README's main job.
#include <cstdio>

int main() {
  std::puts("halvex demo: nothing to show yet");
  return 0;
}
