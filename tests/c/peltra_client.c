/* The sensor client through its C ABI only: configuration setters, JSON
 * loading, client lifecycle and frame copies, against the sensor simulator
 * (build/tools/peltra_simulator, or $HALVEX_SIMULATOR) streaming into a
 * multicast group inside the private network namespace. C99. */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "halvex/halvex.h"

/* Standard error goes to a temporary file between begin and end. */
static int saved_stderr = -1;
/* While a capture is running, descriptor 2 points at this temporary file and saved_stderr keeps
   the original descriptor. */
static FILE *capture_file = NULL;

/* Flushing first keeps earlier buffered text out of the file; dup2 redirects the descriptor
   itself, so the library's writes to descriptor 2 are captured too, not just the stderr stream's. */
static void capture_begin(void) {
  fflush(stderr);
  capture_file = tmpfile();
  saved_stderr = dup(2);
  dup2(fileno(capture_file), 2);
}

/* Returns everything written since capture_begin as a malloc'd string ending in NUL, which the
   caller must free. Writes through descriptor 2 advance the file offset that the temporary file
   shares, so ftell gives their total size. */
static char *capture_end(void) {
  long size;
  char *text;
  fflush(stderr);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  size = ftell(capture_file);
  text = malloc((size_t)size + 1);
  rewind(capture_file);
  size = (long)fread(text, 1, (size_t)size, capture_file);
  text[size] = '\0';
  fclose(capture_file);
  return text;
}

/* Counts occurrences of needle anywhere in text, stepping past each match so that matches never
   overlap; a line that holds the needle twice counts as two. */
static int count_lines_with(const char *text, const char *needle) {
  int n = 0;
  const char *at = text;
  while ((at = strstr(at, needle)) != NULL) {
    ++n;
    at += strlen(needle);
  }
  return n;
}

/* Starts the simulator in a child process with its standard output discarded, sending 2048 ramps
   per frame, the same number that stream_config sets as peaks per frame. If exec fails, the child
   calls _exit(127), so it never goes on to run the parent's tests. */
static pid_t start_simulator(const char *group, const char *frames) {
  const char *exe = getenv("HALVEX_SIMULATOR");
  pid_t pid;
  if (exe == NULL) exe = "build/tools/peltra_simulator";
  pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    execl(exe, exe, "--group", group, "--ramps-per-frame", "2048", "--frames", frames, (char *)NULL);
    _exit(127);
  }
  return pid;
}

/* SIGTERM stops a simulator that is still streaming, and waitpid reaps it so no zombie is left. */
static void stop_simulator(pid_t pid) {
  int status;
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
}

/* Returns a new configuration that the caller must free; the client made from it keeps its own
   copy. */
static PeltraConfig *stream_config(const char *port_bind, const char *group) {
  PeltraConfig *config = peltra_config_new();
  peltra_config_set_bind_addr(config, port_bind);
  peltra_config_set_group_addr(config, group);
  peltra_config_set_interface_addr(config, "127.0.0.1");
  peltra_config_set_peaks_per_frame(config, 2048);
  return config;
}

/* Waits up to `ms` for a frame; its size, or 0. */
static int32_t wait_for_frame(PeltraClientHandle *client, uint8_t *buffer, size_t capacity, long ms) {
  long waited;
  /* Polls every 5 ms and returns the first non-zero result, which may be -1 as well as a frame
     size. */
  for (waited = 0; waited < ms; waited += 5) {
    int32_t n = peltra_client_copy_latest_into(client, buffer, capacity);
    if (n != 0) return n;
    sleep_ms(5);
  }
  return 0;
}

static void test_setters_and_validation(void) {
  PeltraConfig *config = peltra_config_new();
  PeltraClientHandle *client;
  uint8_t elevations[200];
  const uint8_t odd[1] = {3};
  size_t i;
  char *log;
  const uint8_t channels[3] = {1, 9, 3};
  /* Channel 9 appears twice, at positions 8 and 9; only the first eight entries are read, so the
     only warning comes from the three-entry list. */
  const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 9};

  CHECK(config != NULL);
  /* Every setter accepts its value; the configuration still validates. */
  peltra_config_set_bind_addr(config, "0.0.0.0:47301");
  peltra_config_set_group_addr(config, "239.255.30.1");
  peltra_config_set_interface_addr(config, "127.0.0.1");
  peltra_config_set_batch_size(config, 64);
  peltra_config_set_recv_buffer_size(config, 8192);
  peltra_config_set_receiver_channel_capacity(config, 4);
  peltra_config_set_use_msg_timestamp(config, true);
  peltra_config_set_peaks_per_frame(config, 2048);
  peltra_config_set_pfa(config, 1e-4f);
  peltra_config_set_vel_corr_factor(config, 1.5f);
  peltra_config_set_bandwidth_hz(config, 2e9f);
  peltra_config_set_elevation_fov_deg(config, 22.5f);
  peltra_config_set_force_positive_range(config, false);
  peltra_config_set_discard_first_n_peaks(config, 0);
  peltra_config_set_range_min(config, 0.5f);
  peltra_config_set_range_max(config, 100.0f);
  peltra_config_set_doppler_min(config, -20.0f);
  peltra_config_set_doppler_max(config, 20.0f);
  peltra_config_set_azimuth_deg_min(config, -40.0f);
  peltra_config_set_azimuth_deg_max(config, 40.0f);
  peltra_config_set_elevation_deg_min(config, -12.0f);
  peltra_config_set_elevation_deg_max(config, 12.0f);
  peltra_config_set_spatial_range_threshold(config, 0.3f);
  peltra_config_set_spatial_doppler_threshold(config, 0.3f);
  peltra_config_set_spatial_min_neighbors(config, 2);
  peltra_config_set_interp_range_threshold(config, 4.0f);
  peltra_config_set_interp_doppler_threshold(config, 0.2f);
  peltra_config_set_mirror_peaks(config, false);
  peltra_config_set_mirror_group_addr(config, "239.255.30.9:5555");
  peltra_config_set_mirror_bind_addr(config, "127.0.0.1:0");
  peltra_config_set_keep_invalid_points(config, false);
  peltra_config_set_eval_mode(config, false);
  peltra_config_set_report_dir(config, "/tmp/halvex-reports");
  client = peltra_client_new(config);
  CHECK(client != NULL);
  peltra_client_free(client);

  /* Null configurations and null texts are ignored. */
  peltra_config_set_bind_addr(NULL, "0.0.0.0:1");
  peltra_config_set_batch_size(NULL, 1);
  peltra_config_set_report_dir(config, NULL);
  peltra_config_set_missing_elevations(config, NULL, 3);
  peltra_config_set_real_only_channels(config, NULL, 3);

  /* 200 entries: only the first 128 (valid rows) are kept, the odd rest is ignored. */
  for (i = 0; i < 200; ++i) elevations[i] = (uint8_t)(i < 128 ? 2 + 2 * (i % 120) : 3);
  peltra_config_set_missing_elevations(config, elevations, 200);
  client = peltra_client_new(config);
  CHECK(client != NULL);
  peltra_client_free(client);
  /* A single odd entry is checked and rejected, so client creation fails and logs its reason. */
  peltra_config_set_missing_elevations(config, odd, 1);
  capture_begin();
  client = peltra_client_new(config);
  log = capture_end();
  CHECK(client == NULL);
  CHECK(strstr(log, "peltra_client_new: Elevation index 3 must be even") != NULL);
  free(log);
  /* A length of 0 clears the list whatever the pointer, so the next client is created again. */
  peltra_config_set_missing_elevations(config, odd, 0); /* empties the list */
  client = peltra_client_new(config);
  CHECK(client != NULL);
  peltra_client_free(client);

  /* Batch size 1 fails validation at client creation. */
  peltra_config_set_batch_size(config, 1);
  capture_begin();
  client = peltra_client_new(config);
  log = capture_end();
  CHECK(client == NULL);
  CHECK(strstr(log,
               "peltra_client_new: batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1") !=
        NULL);
  free(log);
  peltra_config_set_batch_size(config, 32);

  /* Channel 9 is skipped with one warning; with ten entries the last two are not looked at. */
  capture_begin();
  peltra_config_set_real_only_channels(config, channels, 3);
  peltra_config_set_real_only_channels(config, ten, 10);
  log = capture_end();
  CHECK(count_lines_with(log, "peltra_config_set_real_only_channels: invalid channel index 9 ignored") == 1);
  free(log);

  capture_begin();
  CHECK(peltra_client_new(NULL) == NULL);
  log = capture_end();
  CHECK(strstr(log, "peltra_client_new: null config") != NULL);
  free(log);

  peltra_config_free(config);
  peltra_config_free(NULL);
}

static void test_from_json(void) {
  char path[] = "/tmp/peltra_c_test_XXXXXX";
  int fd;
  FILE *f;
  PeltraConfig *config;
  char *log;

  capture_begin();
  CHECK(peltra_config_from_json("/nonexistent/peltra.json") == NULL);
  CHECK(peltra_config_from_json(NULL) == NULL);
  CHECK(peltra_config_from_json("/tmp/\xff\xfe.json") == NULL);
  log = capture_end();
  /* Three failed loads give four ERROR lines: the missing file logs both the read error and the
     summary line, and the null path and the non-UTF-8 path log one line each. */
  CHECK(count_lines_with(log, "ERROR") == 4);
  CHECK(strstr(log, "Failed to read config file: /nonexistent/peltra.json: No such file or directory") != NULL);
  CHECK(strstr(log, "] peltra_config_from_json failed: Failed to read config file: /nonexistent/peltra.json\n") !=
        NULL);
  CHECK(strstr(log, "peltra_config_from_json: null path pointer") != NULL);
  CHECK(strstr(log, "peltra_config_from_json: path contains invalid UTF-8") != NULL);
  free(log);

  fd = mkstemp(path);
  f = fdopen(fd, "w");
  /* A file that sets only these two values, a batch size and a peaks-per-frame count, still loads
     into a configuration. */
  fputs("{\"receiver\": {\"batch_size\": 64}, \"dsp\": {\"peaks_per_frame\": 2048}}", f);
  fclose(f);
  config = peltra_config_from_json(path);
  CHECK(config != NULL);
  peltra_config_free(config);
  unlink(path);
}

static void test_end_to_end(void) {
  /* Static, so that the 8 MiB buffer is not placed on the stack. */
  static uint8_t buffer[8 << 20];
  uint8_t small[64];
  PeltraConfig *config = stream_config("0.0.0.0:47302", "239.255.30.2");
  PeltraClientHandle *client;
  pid_t simulator;
  int32_t n;
  char *log;

  /* Invalid UTF-8 leaves the old bind address in place. */
  peltra_config_set_bind_addr(config, "0.0.0.0:\xc3\x28");
  client = peltra_client_new(config);
  peltra_config_free(config); /* the client keeps its own copy */
  CHECK(client != NULL);
  if (client == NULL) return;

  /* Before start there is no frame, so the copy returns 0; a null client or a null buffer gives
     -1, and nothing is running. */
  CHECK(peltra_client_copy_latest_into(client, buffer, sizeof buffer) == 0);
  CHECK(peltra_client_copy_latest_into(NULL, buffer, sizeof buffer) == -1);
  CHECK(peltra_client_copy_latest_into(client, NULL, 10) == -1);
  CHECK(!peltra_client_is_running(client));
  CHECK(!peltra_client_is_running(NULL));
  CHECK(!peltra_client_start(NULL));

  simulator = start_simulator("239.255.30.2:47302", "200");
  CHECK(peltra_client_start(client));
  CHECK(peltra_client_is_running(client));

  /* A frame is taken from the client once: right after the first frame is copied, the next copy
     finds nothing and returns 0. */
  n = wait_for_frame(client, buffer, sizeof buffer, 2000);
  CHECK(n > 1000);
  CHECK(peltra_client_copy_latest_into(client, buffer, sizeof buffer) == 0);

  capture_begin();
  /* Starting a client that is already running fails and logs why, and the client keeps running. */
  CHECK(!peltra_client_start(client));
  log = capture_end();
  CHECK(strstr(log, "peltra_client_start: Client is already running") != NULL);
  free(log);
  CHECK(peltra_client_is_running(client));

  /* A buffer too small: -1 and a warning; that frame is gone. */
  while (peltra_client_copy_latest_into(client, buffer, sizeof buffer) == 0) sleep_ms(2);
  sleep_ms(40);
  capture_begin();
  n = 0;
  while (n == 0) {
    n = peltra_client_copy_latest_into(client, small, sizeof small);
    if (n == 0) sleep_ms(2);
  }
  CHECK(n == -1);
  CHECK(peltra_client_copy_latest_into(client, buffer, sizeof buffer) == 0);
  log = capture_end();
  CHECK(strstr(log, "peltra_client_copy_latest_into: serialize failed: ") != NULL);
  free(log);

  /* Stopping twice, or stopping a null client, is harmless, and the same client can be started
     again afterwards. */
  peltra_client_stop(client);
  CHECK(!peltra_client_is_running(client));
  peltra_client_stop(client);
  peltra_client_stop(NULL);

  CHECK(peltra_client_start(client));
  CHECK(wait_for_frame(client, buffer, sizeof buffer, 2000) > 1000);
  peltra_client_free(client);
  peltra_client_free(NULL);
  /* The simulator is stopped after the client is freed, since it was told to send 200 frames and
     may still be sending. */
  stop_simulator(simulator);
}

/* A queue of 4 frames that nobody reads while the simulator sends 30: the 4
 * newest frames wait, in index order, and every other is counted as dropped
 * by the full queue. A buffer too small keeps the frame for the next call. */
static void test_frame_queue(void) {
  static uint8_t buffer[8 << 20];
  uint8_t small[64];
  PeltraConfig *config = stream_config("0.0.0.0:47303", "239.255.30.3");
  PeltraClientHandle *client = peltra_client_new(config);
  HalvexFrameCounts counts;
  HalvexFrameInfo info;
  uint32_t last_index = 0;
  pid_t simulator;
  int status;
  int i;
  peltra_config_free(config);
  CHECK(client != NULL);
  if (client == NULL) return;
  /* Null handles and null outputs give false; before any start, the queue is empty and nothing has
     been taken. */
  CHECK(!peltra_client_start_queued(NULL, 4));
  CHECK(!peltra_client_frame_counts(NULL, &counts));
  CHECK(!peltra_client_frame_counts(client, NULL));
  CHECK(peltra_client_frame_counts(client, &counts) && counts.queue_depth == 0 && counts.taken == 0);

  CHECK(peltra_client_start_queued(client, 4));
  simulator = start_simulator("239.255.30.3:47303", "30");
  /* The simulator exits on its own after 30 frames, and the 300 ms sleep lets the receiver finish
     the frames still in flight. */
  waitpid(simulator, &status, 0);
  sleep_ms(300);
  CHECK(peltra_client_frame_counts(client, &counts));
  CHECK(counts.queue_depth == 4 && counts.waiting == 4);
  /* Of 30 frames, 29 are closed by a frame that follows; 4 of them wait in the queue, and the
     other 25 count as overflowed. */
  CHECK(counts.overflowed + 4 == 29); /* the last frame is never closed by a next one */
  CHECK(counts.index_gaps == 0 && counts.replaced == 0 && counts.taken == 0);

  /* Unlike the latest-frame copy, a queued frame that does not fit the buffer stays in the queue,
     so the loop below still reads frame 26 first. */
  CHECK(peltra_client_copy_next_into(client, small, sizeof small) == -1);
  for (i = 0; i < 4; ++i) {
    int32_t n = peltra_client_copy_next_into(client, buffer, sizeof buffer);
    CHECK(n > 1000);
    CHECK(halvex_frame_read_info(buffer, (size_t)n, &info) == 0);
    CHECK(info.frame_index == (uint32_t)(26 + i)); /* frames 26 to 29, the first despite the small buffer */
    CHECK(info.frame_index > last_index);
    last_index = info.frame_index;
  }
  /* With all four taken, the queue is empty, so the next copy returns 0 and the counts show 4
     taken and none waiting. */
  CHECK(peltra_client_copy_next_into(client, buffer, sizeof buffer) == 0);
  CHECK(peltra_client_frame_counts(client, &counts) && counts.taken == 4 && counts.waiting == 0);
  peltra_client_free(client);
}

int main(void) {
  halvex_log_init_c();
  test_setters_and_validation();
  test_from_json();
  /* The simulator tests run only when HALVEX_IN_NETNS is set, since they need the private network
     namespace. */
  if (getenv("HALVEX_IN_NETNS") != NULL) {
    test_end_to_end();
    test_frame_queue();
  } else {
    printf("skipping the end-to-end part: not in the private network namespace\n");
  }
  if (failures != 0) {
    printf("peltra_client: %d checks failed\n", failures);
    return 1;
  }
  printf("peltra_client: all checks passed\n");
  return 0;
}
