/* The points client through its C functions only, against a stream from the
 * points_simulator command (build/tools/points_simulator, or the path in
 * HALVEX_POINTS_SIMULATOR). Runs inside the private network namespace. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "halvex/halvex.h"

static const char* simulator_path(void) {
  const char* env = getenv("HALVEX_POINTS_SIMULATOR");
  return env != NULL ? env : "build/tools/points_simulator";
}

/* Runs the simulator to completion: six frames of 90 groups with 3 % noise. */
static int run_simulator(const char* group, const char* port) {
  pid_t pid = fork();
  int status = 0;
  if (pid < 0) return -1;
  if (pid == 0) {
    char* const argv[] = {(char*)"points_simulator",
                          (char*)"--group",
                          (char*)group,
                          (char*)"--port",
                          (char*)port,
                          (char*)"--rate",
                          (char*)"20000",
                          (char*)"--frames",
                          (char*)"6",
                          (char*)"--noise",
                          (char*)"0.03",
                          (char*)"--quiet",
                          NULL};
    execv(simulator_path(), argv);
    perror("execv points_simulator");
    _exit(127);
  }
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* A framed Cap'n Proto message: its segment table accounts for every byte. */
static int framed_length(const uint8_t* b, int32_t n) {
  uint32_t count, i;
  size_t total;
  if (n < 8) return 0;
  count = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
  count += 1;
  if (count > 511) return 0;
  total = 4 + 4 * (size_t)count;
  if (total % 8) total += 4;
  for (i = 0; i < count; ++i) {
    const uint8_t* s = b + 4 + 4 * i;
    if ((int32_t)(8 + 4 * i) > n) return 0;
    total += 8 * (size_t)((uint32_t)s[0] | (uint32_t)s[1] << 8 | (uint32_t)s[2] << 16 | (uint32_t)s[3] << 24);
  }
  return total == (size_t)n;
}

/* Streams six frames to a new client and returns the size of the last frame
 * serialised, checking the calls around it. */
static int32_t last_frame_size(int disable_spn, const char* port) {
  static uint8_t buffer[1 << 20];
  uint8_t small[16];
  char bind[32];
  int32_t n;
  PointsClientHandle h;

  snprintf(bind, sizeof bind, "0.0.0.0:%s", port);
  h = new_multicast_points_client_c(bind, "224.0.0.92", "127.0.0.1", true, disable_spn != 0);
  CHECK(h.client != NULL && h.runtime != NULL);
  if (h.client == NULL) return -1;
  CHECK(move_latest_into_c(&h, buffer, sizeof buffer) == 0); /* nothing complete yet */

  CHECK(run_simulator("224.0.0.92", port) == 0);
  sleep_ms(200);

  CHECK(move_latest_into_c(&h, small, sizeof small) == 0); /* too small: the frame stays */
  CHECK(move_latest_into_c(&h, NULL, 4096) == 0);
  n = move_latest_into_c(&h, buffer, sizeof buffer);
  CHECK(n > 0);
  CHECK(framed_length(buffer, n));
  CHECK(move_latest_into_c(&h, buffer, sizeof buffer) == 0); /* already taken */

  free_points_client(h.client, h.runtime);
  return n;
}

/* The six frames with a queued client: the five complete ones (the first
 * frame, which may have begun before the join, is left out) all wait, taken
 * oldest first; a buffer too small keeps the frame. */
static void queued_frames(const char* port) {
  static uint8_t buffer[1 << 20];
  uint8_t small[16];
  char bind[32];
  HalvexFrameCounts counts;
  PointsClientHandle h;
  PointsClientHandle empty = {NULL, NULL};
  int taken = 0;
  int32_t n;

  snprintf(bind, sizeof bind, "0.0.0.0:%s", port);
  h = new_multicast_points_client_queued_c(bind, "224.0.0.92", "127.0.0.1", true, false, 0);
  CHECK(h.client != NULL && h.runtime != NULL);
  if (h.client == NULL) return;
  CHECK(!points_client_frame_counts_c(NULL, &counts));
  CHECK(!points_client_frame_counts_c(&empty, &counts));
  CHECK(!points_client_frame_counts_c(&h, NULL));
  CHECK(run_simulator("224.0.0.92", port) == 0);
  sleep_ms(200);
  CHECK(points_client_frame_counts_c(&h, &counts));
  CHECK(counts.queue_depth == HALVEX_DEFAULT_FRAME_QUEUE_DEPTH && counts.overflowed == 0 && counts.replaced == 0);
  CHECK(counts.waiting == 5);

  CHECK(move_latest_into_c(&h, small, sizeof small) == 0);
  while ((n = move_latest_into_c(&h, buffer, sizeof buffer)) > 0) {
    CHECK(framed_length(buffer, n));
    ++taken;
  }
  CHECK(taken == 5);
  CHECK(points_client_frame_counts_c(&h, &counts) && counts.taken == 5 && counts.waiting == 0);
  free_points_client(h.client, h.runtime);
}

int main(void) {
  PointsClientHandle h;
  PointsClientHandle empty = {NULL, NULL};
  const char not_utf8[] = {'0', '.', '0', '.', '0', '.', '0', ':', '1', (char)0xc3, (char)0x28, 0};
  int32_t with_spn, without_spn;

  halvex_log_init_c();
  free_points_client(NULL, NULL);

  h = new_multicast_points_client_c("0.0.0.0:47401", NULL, "127.0.0.1", true, false);
  CHECK(h.client == NULL && h.runtime == NULL);
  h = new_multicast_points_client_c(not_utf8, "224.0.0.92", "127.0.0.1", true, false);
  CHECK(h.client == NULL && h.runtime == NULL);
  h = new_multicast_points_client_c("no address", "224.0.0.92", "127.0.0.1", true, false);
  CHECK(h.client == NULL && h.runtime == NULL);
  h = new_unicast_points_client_c("nowhere", true, false);
  CHECK(h.client == NULL && h.runtime == NULL);
  h = new_unicast_points_client_c(NULL, true, true);
  CHECK(h.client == NULL && h.runtime == NULL);

  CHECK(move_latest_into_c(NULL, NULL, 0) == -1);
  CHECK(move_latest_into_c(&empty, NULL, 0) == -1);

  h = new_unicast_points_client_c("127.0.0.1:47402", false, true);
  CHECK(h.client != NULL && h.runtime != NULL);
  free_points_client(h.client, NULL);
  free_points_client(NULL, h.runtime);

  /* With every point kept by the pass-through, a frame holds all 90 x 32
   * points; the noise filter takes the isolated ones out, so its frames are
   * smaller by a whole number of 48-byte points. */
  queued_frames("47405");
  without_spn = last_frame_size(1, "47403");
  with_spn = last_frame_size(0, "47404");
  printf("last frame: %d bytes without the noise filter, %d bytes with it\n", (int)without_spn, (int)with_spn);
  CHECK(without_spn > 90 * 32 * 48);
  CHECK(with_spn > 0 && with_spn < without_spn);
  CHECK((without_spn - with_spn) % 48 == 0);

  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("points client C API: all checks passed\n");
  return 0;
}
