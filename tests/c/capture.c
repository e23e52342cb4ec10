/* The capture C API from a C99 program: a capture of a replayed file reads
 * back the same datagrams, offline processing of datagrams that are not the
 * sensor's gives no frame, a replay the system refuses to send counts its
 * send errors, and null or bad arguments give their codes. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "halvex/halvex.h"

/* Forty datagrams of 100 bytes each, so a full capture or replay counts 4000 payload bytes, and
   the last datagram is sent 39 ms after the first. */
enum { kDatagrams = 40, kPayload = 100 };

/* Writes the four bytes of v as they lie in memory, so in this machine's byte order; the magic
   number written first lets a pcap reader tell which order that is. */
static void put32(FILE* f, uint32_t v) { fwrite(&v, 4, 1, f); }

/* A raw-IPv4 pcap file of kDatagrams UDP datagrams, 1 ms apart, to 239.255.71.1:47030. */
static void write_source(const char* path) {
  /* One 28-byte block, the size of an IPv4 header without options plus a UDP header, placed
     unchanged before every payload, so only the payload bytes differ between datagrams. */
  static const uint8_t ip_udp[28] = {0x45, 0, 0,   128, 0,  1, 0x40, 0,    64,   17,   0, 0,   10, 0,
                                     0,    7, 239, 255, 71, 1, 0x13, 0x88, 0xb7, 0x96, 0, 108, 0,  0};
  uint8_t payload[kPayload];
  FILE* f = fopen(path, "wb");
  int i;
  put32(f, 0xa1b23c4du); /* nanosecond pcap, written in this machine's order */
  /* The rest of the 24-byte global header: the format version, two zero fields, a snapshot length
     of 262144 bytes and the link type. */
  put32(f, 0x00040002u);
  put32(f, 0);
  put32(f, 0);
  put32(f, 262144);
  put32(f, 101); /* raw IP */
  for (i = 0; i < kDatagrams; ++i) {
    /* Each payload is 100 copies of its own index byte, so the datagrams can be told apart. */
    memset(payload, i, sizeof payload);
    put32(f, 1765000000u);
    /* Seconds stay fixed and the nanosecond field grows by 1,000,000 per datagram, putting
       datagram i at i ms; the largest value, 39,000,000, stays below one second. */
    put32(f, (uint32_t)i * 1000000u);
    /* The captured length and the original length are both 128 (28 header bytes plus 100 payload
       bytes), so no record is truncated. */
    put32(f, 28 + kPayload);
    put32(f, 28 + kPayload);
    fwrite(ip_udp, 1, sizeof ip_udp, f);
    fwrite(payload, 1, sizeof payload, f);
  }
  fclose(f);
}

int main(void) {
  char dir[] = "/tmp/halvex-c-capture-XXXXXX";
  char source[128], captured[128], file[256];
  HalvexCapture* capture;
  HalvexCaptureStatus status;
  HalvexReplay* replay;
  HalvexReplayStats stats;
  HalvexReplaySends sends;
  HalvexCaptureProcessor* processor;
  PeltraConfig* config;
  uint8_t buffer[1024];
  int waited;

  halvex_log_init_c();
  if (mkdtemp(dir) == NULL) return 1;
  snprintf(source, sizeof source, "%s/source.pcap", dir);
  snprintf(captured, sizeof captured, "%s/captured.pcap", dir);
  write_source(source);

  /* The capture starts before any replay so that it has already joined the group when the first
     datagram is sent. */
  capture = halvex_capture_start("0.0.0.0:47030", "239.255.71.1", "127.0.0.1", captured, false, 0, 0, 0, 0, 0);
  CHECK(capture != NULL);
  /* On success the call returns the path length without its terminating NUL; with a 4-byte buffer,
     too small for the path, it returns -2. */
  CHECK(halvex_capture_current_file(capture, file, sizeof file) == (int32_t)strlen(captured));
  CHECK(strcmp(file, captured) == 0);
  CHECK(halvex_capture_current_file(capture, file, 4) == -2);

  /* At speed 1.0 the replay keeps the file's 1 ms spacing, so from the first send to the last it
     takes at least 39 ms. */
  replay = halvex_replay_start(source, "239.255.71.1:47030", "127.0.0.1", 1.0, false);
  CHECK(replay != NULL);
  halvex_replay_wait(replay);
  CHECK(halvex_replay_stats(replay, &stats) == 1);
  CHECK(!stats.running && !stats.failed);
  CHECK(stats.datagrams == kDatagrams);
  CHECK(stats.loops == 1);
  CHECK(stats.elapsed_s >= 0.039);
  CHECK(halvex_replay_sends(replay, &sends) == 1);
  /* Only payload bytes are counted: 40 × 100 = 4000. */
  CHECK(sends.bytes == kDatagrams * kPayload && sends.send_errors == 0);
  halvex_replay_free(replay);

  /* Broadcast without SO_BROADCAST: every send is refused, the replay still ends. */
  replay = halvex_replay_start(source, "255.255.255.255:47032", "127.0.0.1", 0.0, false);
  CHECK(replay != NULL);
  halvex_replay_wait(replay);
  CHECK(halvex_replay_stats(replay, &stats) == 1);
  CHECK(!stats.running && !stats.failed);
  CHECK(halvex_replay_sends(replay, &sends) == 1);
  /* All 40 sends are refused, so no bytes are counted, yet the replay ends normally, with neither
     running nor failed set. */
  CHECK(sends.send_errors == kDatagrams && sends.bytes == 0);
  halvex_replay_free(replay);

  /* Polls every 10 ms for up to 2 s until all 40 datagrams have arrived; the broadcast replay sent
     nothing, so they all come from the first replay. */
  for (waited = 0; waited < 2000; waited += 10) {
    CHECK(halvex_capture_status(capture, &status) == 1);
    if (status.datagrams == kDatagrams) break;
    sleep_ms(10);
  }
  CHECK(status.running);
  CHECK(status.bytes == kDatagrams * kPayload);
  CHECK(status.files == 1);
  CHECK(halvex_capture_stop(capture) == 1);
  /* A second stop also returns 1, and the final status still shows all 40 datagrams. */
  CHECK(halvex_capture_stop(capture) == 1);
  CHECK(halvex_capture_status(capture, &status) == 1);
  CHECK(!status.running && !status.failed && status.datagrams == kDatagrams);
  halvex_capture_free(capture);

  /* Not sensor datagrams: processed, but no frame comes out. */
  config = peltra_config_new();
  peltra_config_set_bind_addr(config, "0.0.0.0:47030");
  peltra_config_set_group_addr(config, "239.255.71.1");
  processor = halvex_capture_open(captured, config);
  CHECK(processor != NULL);
  /* The file read back holds only the test payloads, so processing ends without a frame and
     returns 0; a null processor gives -3. */
  CHECK(halvex_capture_next_frame(processor, buffer, sizeof buffer) == 0);
  CHECK(halvex_capture_next_frame(NULL, buffer, sizeof buffer) == -3);
  halvex_capture_close(processor);

  /* Bad arguments. */
  CHECK(halvex_capture_open(NULL, config) == NULL);
  CHECK(halvex_capture_open(source, NULL) == NULL);
  snprintf(file, sizeof file, "%s/missing.pcap", dir);
  CHECK(halvex_capture_open(file, config) == NULL);
  /* Both checks pass a name where the capture must not write: the already existing source file and
     a .txt name; each start returns NULL. */
  CHECK(halvex_capture_start("0.0.0.0:47031", "239.255.71.1", "127.0.0.1", source, false, 0, 0, 0, 0, 0) == NULL);
  snprintf(file, sizeof file, "%s/x.txt", dir);
  CHECK(halvex_capture_start("0.0.0.0:47031", "239.255.71.1", "127.0.0.1", file, false, 0, 0, 0, 0, 0) == NULL);
  CHECK(halvex_capture_start(NULL, "239.255.71.1", "127.0.0.1", captured, false, 0, 0, 0, 0, 0) == NULL);
  /* x.txt was never created, so a replay of it cannot start; an address without a port or a
     negative speed is also refused. */
  CHECK(halvex_replay_start(file, "239.255.71.1:47030", "127.0.0.1", 1.0, false) == NULL);
  CHECK(halvex_replay_start(source, "nowhere", "127.0.0.1", 1.0, false) == NULL);
  CHECK(halvex_replay_start(source, "239.255.71.1:47030", "127.0.0.1", -1.0, false) == NULL);
  /* With a null handle, stop gives -1, the status and statistics calls give 0, and the free and
     close calls simply return. */
  CHECK(halvex_capture_stop(NULL) == -1);
  CHECK(halvex_capture_status(NULL, &status) == 0);
  CHECK(halvex_replay_stats(NULL, &stats) == 0);
  CHECK(halvex_replay_sends(NULL, &sends) == 0);
  halvex_capture_free(NULL);
  halvex_capture_close(NULL);
  halvex_replay_free(NULL);
  peltra_config_free(config);

  remove(source);
  remove(captured);
  rmdir(dir);
  if (failures == 0) printf("capture C API: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
