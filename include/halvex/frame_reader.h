/* Reading a serialised HalvexFrame (the bytes peltra_client_copy_latest_into,
 * move_latest_into_c or halvex_playback_current_frame give) from
 * plain C, without Cap'n Proto:
 *
 *   HalvexFrameInfo info;
 *   if (halvex_frame_read_info(bytes, n, &info) == HALVEX_FRAME_OK) {
 *     HalvexPoint *points = malloc(info.point_count * sizeof *points);
 *     size_t count = 0;
 *     halvex_frame_read_points(bytes, n, points, info.point_count, &count);
 *   }
 *
 * The bytes are untrusted: damaged or truncated input gives an error code,
 * and nothing is read outside [bytes, bytes + length). Each function checks
 * the parts of the message it reads: halvex_frame_read_info the header, the
 * configuration and the point list; the others only what they copy. Nothing is logged and
 * nothing is kept between calls; the functions may be called from any thread.
 * Input that is not 8-byte aligned is copied once per call. */
#ifndef HALVEX_FRAME_READER_H
#define HALVEX_FRAME_READER_H

#include <stddef.h>
#include <stdint.h>

#include "halvex/export.h"

HALVEX_EXTERN_C_BEGIN

/* Result codes of the frame reader. */
enum {
  HALVEX_FRAME_OK = 0,
  HALVEX_FRAME_ERROR_NULL_ARGUMENT = -1,   /* a required pointer is null */
  HALVEX_FRAME_ERROR_MALFORMED = -2,       /* not a well-formed message: truncated, bad segment table,
                                              pointer out of bounds, wrong kind of field */
  HALVEX_FRAME_ERROR_TOO_MANY_POINTS = -3, /* more than HALVEX_FRAME_MAX_POINTS points */
  HALVEX_FRAME_ERROR_BUFFER_TOO_SMALL = -4 /* capacity below the frame's count; nothing written */
};

/* Frames with more points than this are refused. */
#define HALVEX_FRAME_MAX_POINTS 4194304u

/* A version stamp of the header. */
typedef struct HalvexFrameVersion {
  uint8_t major;
  uint8_t minor;
  uint8_t patch;
  uint8_t kind;   /* 0 unknown, 1 proto, 2 API, 3 firmware, 4 HDL */
  uint8_t suffix; /* 0 none, 1 dev, 2 alpha, 3 beta, 4 rc, 5 release, 6 deprecated, 7 legacy */
} HalvexFrameVersion;

/* The header fields of a frame and the sizes of its variable parts. */
typedef struct HalvexFrameInfo {
  int64_t timestamp_seconds; /* since the Unix epoch */
  int32_t timestamp_nanoseconds;
  uint32_t frame_index;
  uint16_t message_type; /* 2 for a frame; 0 for the empty frame before a first read */
  uint16_t device_number;
  int8_t device_type; /* -1 simulated, 0 unknown, 1 KSV, 2 RWN, 3 PLT */
  HalvexFrameVersion proto_version;
  HalvexFrameVersion api_version;
  HalvexFrameVersion firmware_version;
  HalvexFrameVersion hdl_version;
  uint32_t point_count;
  uint32_t config_length; /* bytes of the configuration text, without a terminating NUL */
} HalvexFrameInfo;

/* One point of a frame, as the frame holds it, in the sensor's own axes:
 * x forward, y left, z up (right-handed, origin at the sensor), metres.
 * Spherical coordinates are not stored: range = sqrt(x*x + y*y + z*z),
 * azimuth = atan2(y, x) (positive to the left), elevation =
 * atan2(z, sqrt(x*x + y*y)) (positive up), radians. */
typedef struct HalvexPoint {
  int32_t time_offset_ns; /* nanoseconds since the frame's timestamp */
  uint32_t point_index;   /* azimuth index << 12 | elevation index */
  float x;                /* metres, forward */
  float y;                /* metres, left */
  float z;                /* metres, up */
  /* m/s, the rate of change of the range: negative = approaching the
   * sensor, positive = receding. */
  float radial_velocity;
  /* Signal-to-noise ratio, linear (not dB): the up and down ramps' summed
   * peak magnitudes over their summed noise, times the elevation row's
   * reflectance scale factor (1 without a calibration file). */
  float snr;
  /* Relative, not a percentage: range squared (m^2) times the mean raw peak
   * magnitude, times the same row factor; comparable between points of one
   * sensor. */
  float reflectance;
  float noise_mean_estimate; /* raw; 0 in the sensor client's frames */
  float min_ramp_snr;        /* linear; 0 in the sensor client's frames */
  uint16_t drop_reason;      /* 1: valid; other values name why the point is not */
  uint16_t reserved;         /* always 0 */
} HalvexPoint;

/* Fills `info` from the frame in `bytes[0, length)`. */
HALVEX_EXPORT int32_t halvex_frame_read_info(const uint8_t *bytes, size_t length, HalvexFrameInfo *info);

/* Copies the frame's points into `points[0, capacity)` and stores their
 * number in `*count`. With `points` null and `capacity` 0 only the count is
 * stored (a count query). A capacity below the count gives
 * HALVEX_FRAME_ERROR_BUFFER_TOO_SMALL, with `*count` set and nothing written. */
HALVEX_EXPORT int32_t halvex_frame_read_points(const uint8_t *bytes, size_t length, HalvexPoint *points,
                                               size_t capacity, size_t *count);

/* Copies the frame's configuration text (UTF-8) and a terminating NUL into
 * `text[0, capacity)` and stores its length without the NUL in `*text_length`.
 * With `text` null and `capacity` 0 only the length is stored. A capacity
 * below length + 1 gives HALVEX_FRAME_ERROR_BUFFER_TOO_SMALL; text that is
 * not valid UTF-8 gives HALVEX_FRAME_ERROR_MALFORMED. */
HALVEX_EXPORT int32_t halvex_frame_read_config(const uint8_t *bytes, size_t length, char *text, size_t capacity,
                                               size_t *text_length);

/* A short English description of a result code (static storage). */
HALVEX_EXPORT const char *halvex_frame_error_string(int32_t code);

HALVEX_EXTERN_C_END

#endif /* HALVEX_FRAME_READER_H */
