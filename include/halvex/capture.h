/* Raw captures for C callers: record the sensor's datagrams into pcap files
 * (readable by tcpdump and Wireshark), process a capture offline into
 * frames with a sensor client configuration, and replay a capture onto the
 * network.
 *
 *   HalvexCapture *capture = halvex_capture_start("0.0.0.0:5678", "224.0.0.1", "127.0.0.1",
 *                                                 "drive.pcap", false, 0, 0, 60, 0, 0);
 *   ...
 *   halvex_capture_stop(capture);   // files complete
 *   halvex_capture_free(capture);
 *
 *   HalvexCaptureProcessor *p = halvex_capture_open("drive.pcap", config);
 *   int32_t n;
 *   while ((n = halvex_capture_next_frame(p, buffer, sizeof buffer)) > 0) handle_frame(buffer, n);
 *   halvex_capture_close(p);
 *
 * Failures are reported by return value and written to the log (see
 * halvex/log.h). Text arguments are NUL-terminated UTF-8. A handle must not
 * be used from two threads at once. */
#ifndef HALVEX_CAPTURE_H
#define HALVEX_CAPTURE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "halvex/export.h"
#include "halvex/peltra_client.h"

HALVEX_EXTERN_C_BEGIN

typedef struct HalvexCapture HalvexCapture;
typedef struct HalvexCaptureProcessor HalvexCaptureProcessor;
typedef struct HalvexReplay HalvexReplay;

/* ---- capture ----------------------------------------------------------- */

typedef struct HalvexCaptureStatus {
  bool running;           /* still receiving */
  bool failed;            /* ended by an error (logged) */
  uint32_t files;         /* files opened so far */
  uint64_t datagrams;     /* datagrams written */
  uint64_t bytes;         /* their payload bytes */
  uint64_t truncated;     /* longer than the receive buffer, written cut */
  uint64_t sequence_gaps; /* sensor datagrams missing by their sequence IDs */
  uint64_t duplicates;    /* sensor datagrams repeating the previous sequence ID */
} HalvexCaptureStatus;

/* Joins `group_addr` on `interface_addr` with a socket bound to `bind_addr`
 * ("a.b.c.d:port") and writes every datagram into `output_path` (ending in
 * .pcap; split files are numbered before the extension). A limit of 0 means
 * none: per-file duration (s) and size (MiB) split files, total duration
 * (s), size (MiB) and datagram count end the capture. Returns NULL (and logs
 * why) on a bad argument, a configuration that does not validate, a file
 * that cannot be created or a socket that cannot join. */
HALVEX_EXPORT HalvexCapture *halvex_capture_start(const char *bind_addr, const char *group_addr,
                                                  const char *interface_addr, const char *output_path,
                                                  bool timestamp_filename, uint64_t duration_per_file,
                                                  uint64_t size_per_file_mb, uint64_t max_total_duration,
                                                  uint64_t max_total_size_mb, uint64_t max_total_datagrams);

/* Fills `status`. Returns 1, or 0 if either argument is null. */
HALVEX_EXPORT int32_t halvex_capture_status(const HalvexCapture *capture, HalvexCaptureStatus *status);

/* Copies the path of the file being written (NUL-terminated) into `buffer`.
 * Returns its length without the NUL, -1 for a null argument, or -2 when
 * `capacity` is too small. */
HALVEX_EXPORT int32_t halvex_capture_current_file(const HalvexCapture *capture, char *buffer, size_t capacity);

/* Ends the capture (harmless when it already ended) and completes the file.
 * Returns 1 the capture ended normally (stopped or a limit), 0 it ended by
 * an error (logged), -1 null handle. */
HALVEX_EXPORT int32_t halvex_capture_stop(HalvexCapture *capture);

/* Stops and releases a capture; NULL is ignored. */
HALVEX_EXPORT void halvex_capture_free(HalvexCapture *capture);

/* ---- offline processing ------------------------------------------------ */

/* Opens a capture (pcap or pcapng) for processing with a copy of `config`:
 * the datagrams for its group and bind port go through the sensor client's
 * processing. Returns NULL (and logs why) for a null argument, a
 * configuration that does not validate or a file that cannot be read. */
HALVEX_EXPORT HalvexCaptureProcessor *halvex_capture_open(const char *path, const PeltraConfig *config);

/* Serialises the next frame (a HalvexFrame message) into `buffer`. Returns
 * the number of bytes, 0 at the end of the capture, -1 damaged capture
 * (logged), -2 buffer too small (the frame is kept for the next call),
 * -3 null argument. */
HALVEX_EXPORT int32_t halvex_capture_next_frame(HalvexCaptureProcessor *processor, uint8_t *buffer, size_t capacity);

/* Releases a processor; NULL is ignored. */
HALVEX_EXPORT void halvex_capture_close(HalvexCaptureProcessor *processor);

/* ---- replay ------------------------------------------------------------ */

typedef struct HalvexReplayStats {
  bool running;
  bool failed;         /* ended by an error (logged) */
  uint64_t datagrams;  /* sent */
  uint64_t loops;      /* complete passes through the capture */
  int64_t max_late_ns; /* latest send behind the schedule */
  double mean_late_ns;
  double elapsed_s;
} HalvexReplayStats;

/* Starts sending the datagrams of `path` to `destination` ("a.b.c.d:port",
 * multicast or unicast) from `interface_addr`, on a thread of its own, at
 * the recorded pace times `speed` (0: as fast as possible, else 0.001 to
 * 1000), from the start again after the end with `loop`; a pause in the
 * capture longer than 10 s is cut to 10 s. Returns NULL (and logs why) on a bad
 * argument or a capture that cannot be read; a socket that cannot be opened
 * ends the replay as failed. */
HALVEX_EXPORT HalvexReplay *halvex_replay_start(const char *path, const char *destination, const char *interface_addr,
                                                double speed, bool loop);

/* Fills `stats` (final once `running` is false). Returns 1, or 0 if either
 * argument is null. */
HALVEX_EXPORT int32_t halvex_replay_stats(const HalvexReplay *replay, HalvexReplayStats *stats);

/* What was sent, beside HalvexReplayStats (whose size programs built against
 * older headers rely on, so it stays as it is). */
typedef struct HalvexReplaySends {
  uint64_t bytes;       /* payload bytes sent */
  uint64_t send_errors; /* datagrams the system refused to send (the first is logged) */
} HalvexReplaySends;

/* Fills `sends` once the replay has ended (zeros while it runs or when it
 * failed). A replay with send errors ended, but not everything arrived:
 * treat it as a failure where the whole capture matters. Returns 1, or 0 if
 * either argument is null. */
HALVEX_EXPORT int32_t halvex_replay_sends(const HalvexReplay *replay, HalvexReplaySends *sends);

/* Waits for the replay to end (never, with loop, unless stopped). */
HALVEX_EXPORT void halvex_replay_wait(HalvexReplay *replay);

/* Stops the replay and waits for its thread; releases it. NULL is ignored. */
HALVEX_EXPORT void halvex_replay_free(HalvexReplay *replay);

HALVEX_EXTERN_C_END

#endif /* HALVEX_CAPTURE_H */
