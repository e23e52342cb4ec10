/* A live sensor client in C: joins the sensor's multicast stream, takes the
 * newest frame as it arrives and reads its points with the frame reader.
 *
 *   live_client [GROUP [PORT [INTERFACE [FRAMES [SECONDS]]]]]
 *
 * Defaults: 224.0.0.0 5678 127.0.0.1, stop after 5 frames or 10 seconds.
 * The sensor (or build/tools/peltra_simulator) must send 6144 ramps per frame.
 * Exits 0 when at least one frame with points arrived. C99. */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <halvex/halvex.h>

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Number of valid points and the mean range of those. */
static void summarise(const HalvexPoint *points, size_t count, size_t *valid, double *mean_range) {
  double sum = 0;
  size_t i;
  *valid = 0;
  for (i = 0; i < count; ++i) {
    const HalvexPoint *p = &points[i];
    if (p->drop_reason != 1) continue;
    sum += sqrt((double)p->x * p->x + (double)p->y * p->y + (double)p->z * p->z);
    ++*valid;
  }
  *mean_range = *valid > 0 ? sum / (double)*valid : 0.0;
}

int main(int argc, char **argv) {
  const char *group = argc > 1 ? argv[1] : "224.0.0.0";
  const char *port = argc > 2 ? argv[2] : "5678";
  const char *interface_addr = argc > 3 ? argv[3] : "127.0.0.1";
  const int wanted = argc > 4 ? atoi(argv[4]) : 5;
  const double seconds = argc > 5 ? atof(argv[5]) : 10.0;
  const size_t frame_capacity = 64u << 20; /* one frame's bytes */
  char bind_addr[64];
  uint8_t *frame = malloc(frame_capacity);
  HalvexPoint *points = NULL;
  size_t points_capacity = 0;
  PeltraConfig *config;
  PeltraClientHandle *client;
  int frames = 0;
  double deadline;

  printf("halvex %s: listening on %s:%s through %s\n", halvex_version(), group, port, interface_addr);
  halvex_log_init_c();
  snprintf(bind_addr, sizeof bind_addr, "0.0.0.0:%s", port);
  config = peltra_config_new();
  peltra_config_set_bind_addr(config, bind_addr);
  peltra_config_set_group_addr(config, group);
  peltra_config_set_interface_addr(config, interface_addr);
  peltra_config_set_peaks_per_frame(config, 6144);
  client = peltra_client_new(config);
  peltra_config_free(config);
  if (frame == NULL || client == NULL || !peltra_client_start(client)) {
    fprintf(stderr, "live_client: the client could not be started (see the log above)\n");
    free(frame);
    peltra_client_free(client);
    return 1;
  }

  deadline = now_s() + seconds;
  while (frames < wanted && now_s() < deadline && peltra_client_is_running(client)) {
    HalvexFrameInfo info;
    size_t count = 0, valid = 0;
    double mean_range = 0;
    int32_t code;
    const int32_t n = peltra_client_copy_latest_into(client, frame, frame_capacity);
    if (n <= 0) {
      const struct timespec pause = {0, 5 * 1000 * 1000};
      nanosleep(&pause, NULL);
      continue;
    }
    code = halvex_frame_read_info(frame, (size_t)n, &info);
    if (code != HALVEX_FRAME_OK) {
      fprintf(stderr, "live_client: %s\n", halvex_frame_error_string(code));
      continue;
    }
    if (info.point_count > points_capacity) {
      HalvexPoint *grown = realloc(points, info.point_count * sizeof *points);
      if (grown == NULL) break;
      points = grown;
      points_capacity = info.point_count;
    }
    code = halvex_frame_read_points(frame, (size_t)n, points, points_capacity, &count);
    if (code != HALVEX_FRAME_OK) {
      fprintf(stderr, "live_client: %s\n", halvex_frame_error_string(code));
      continue;
    }
    summarise(points, count, &valid, &mean_range);
    printf("frame %u: %zu points, %zu valid, mean range %.2f m\n", (unsigned)info.frame_index, count, valid,
           mean_range);
    if (count > 0) ++frames;
  }

  peltra_client_free(client);
  free(points);
  free(frame);
  printf("%d frames\n", frames);
  return frames > 0 ? 0 : 1;
}
