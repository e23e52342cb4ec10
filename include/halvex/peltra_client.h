/* The sensor client for C callers: build a configuration, create a client
 * from it, start it, and copy the newest frame (a serialised HalvexFrame
 * message) into a buffer of your own.
 *
 *   PeltraConfig *config = peltra_config_new();
 *   peltra_config_set_bind_addr(config, "0.0.0.0:5678");
 *   PeltraClientHandle *client = peltra_client_new(config);
 *   peltra_config_free(config);
 *   peltra_client_start(client);
 *   while (peltra_client_is_running(client)) {
 *     int32_t n = peltra_client_copy_latest_into(client, buffer, sizeof buffer);
 *     if (n > 0) handle_frame(buffer, n);
 *   }
 *   peltra_client_free(client);
 *
 * peltra_client_start hands frames over through a latest-frame slot: a frame
 * not taken before the next one is complete is replaced (right for a live
 * display). A recorder, or any loop that needs every frame, starts the client
 * with peltra_client_start_queued instead and takes frames with
 * peltra_client_copy_next_into: every frame, in the order of its index, as
 * long as the caller falls behind by no more than the queue's depth.
 *
 * Failures are reported by return value and written to the log (see
 * halvex/log.h). Text arguments are NUL-terminated UTF-8; the library copies
 * what it keeps. A handle or configuration must not be used from two threads
 * at once. */
#ifndef HALVEX_PELTRA_CLIENT_H
#define HALVEX_PELTRA_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "halvex/export.h"
#include "halvex/frame_counts.h"

HALVEX_EXTERN_C_BEGIN

typedef struct PeltraConfig PeltraConfig;
typedef struct PeltraClientHandle PeltraClientHandle;

/* A configuration holding the defaults; never null. */
HALVEX_EXPORT PeltraConfig *peltra_config_new(void);
/* Loads and validates a JSON file; null (and Error log lines) on failure. */
HALVEX_EXPORT PeltraConfig *peltra_config_from_json(const char *path);
/* Releases a configuration; null is ignored. */
HALVEX_EXPORT void peltra_config_free(PeltraConfig *config);

/* Setters: each stores one value; a null configuration is ignored, and so is
 * null or invalid UTF-8 text. Nothing is validated until a client is made. */
HALVEX_EXPORT void peltra_config_set_bind_addr(PeltraConfig *config, const char *v);
HALVEX_EXPORT void peltra_config_set_group_addr(PeltraConfig *config, const char *v);
HALVEX_EXPORT void peltra_config_set_interface_addr(PeltraConfig *config, const char *v);
HALVEX_EXPORT void peltra_config_set_batch_size(PeltraConfig *config, size_t v);
HALVEX_EXPORT void peltra_config_set_recv_buffer_size(PeltraConfig *config, size_t v);
HALVEX_EXPORT void peltra_config_set_receiver_channel_capacity(PeltraConfig *config, size_t v);
HALVEX_EXPORT void peltra_config_set_use_msg_timestamp(PeltraConfig *config, bool v);
HALVEX_EXPORT void peltra_config_set_peaks_per_frame(PeltraConfig *config, uint16_t v);
HALVEX_EXPORT void peltra_config_set_pfa(PeltraConfig *config, float v);
/* Channels 0-7 listed here use the real-only FFT, all others the complex FFT;
 * only the first 8 entries are looked at, indices of 8 or more are skipped
 * with a warning. A count of 0 restores the complex FFT everywhere. */
HALVEX_EXPORT void peltra_config_set_real_only_channels(PeltraConfig *config, const uint8_t *channels, size_t count);
HALVEX_EXPORT void peltra_config_set_vel_corr_file(PeltraConfig *config, const char *path);
HALVEX_EXPORT void peltra_config_set_vel_corr_factor(PeltraConfig *config, float v);
HALVEX_EXPORT void peltra_config_set_refl_scale_file(PeltraConfig *config, const char *path);
HALVEX_EXPORT void peltra_config_set_bandwidth_hz(PeltraConfig *config, float v);
HALVEX_EXPORT void peltra_config_set_elevation_fov_deg(PeltraConfig *config, float v);
HALVEX_EXPORT void peltra_config_set_force_positive_range(PeltraConfig *config, bool v);
HALVEX_EXPORT void peltra_config_set_discard_first_n_peaks(PeltraConfig *config, uint16_t v);
HALVEX_EXPORT void peltra_config_set_range_min(PeltraConfig *config, float v);
HALVEX_EXPORT void peltra_config_set_range_max(PeltraConfig *config, float v);
HALVEX_EXPORT void peltra_config_set_doppler_min(PeltraConfig *config, float v);
HALVEX_EXPORT void peltra_config_set_doppler_max(PeltraConfig *config, float v);
HALVEX_EXPORT void peltra_config_set_azimuth_deg_min(PeltraConfig *config, float v);
HALVEX_EXPORT void peltra_config_set_azimuth_deg_max(PeltraConfig *config, float v);
HALVEX_EXPORT void peltra_config_set_elevation_deg_min(PeltraConfig *config, float v);
HALVEX_EXPORT void peltra_config_set_elevation_deg_max(PeltraConfig *config, float v);
HALVEX_EXPORT void peltra_config_set_spatial_range_threshold(PeltraConfig *config, float v);
HALVEX_EXPORT void peltra_config_set_spatial_doppler_threshold(PeltraConfig *config, float v);
HALVEX_EXPORT void peltra_config_set_spatial_min_neighbors(PeltraConfig *config, uint8_t v);
/* Replaces the list with the first min(count, 128) entries; 0 empties it. */
HALVEX_EXPORT void peltra_config_set_missing_elevations(PeltraConfig *config, const uint8_t *elevations, size_t count);
HALVEX_EXPORT void peltra_config_set_interp_range_threshold(PeltraConfig *config, float v);
HALVEX_EXPORT void peltra_config_set_interp_doppler_threshold(PeltraConfig *config, float v);
HALVEX_EXPORT void peltra_config_set_mirror_peaks(PeltraConfig *config, bool v);
HALVEX_EXPORT void peltra_config_set_mirror_group_addr(PeltraConfig *config, const char *v);
HALVEX_EXPORT void peltra_config_set_mirror_bind_addr(PeltraConfig *config, const char *v);
HALVEX_EXPORT void peltra_config_set_keep_invalid_points(PeltraConfig *config, bool v);
HALVEX_EXPORT void peltra_config_set_eval_mode(PeltraConfig *config, bool v);
HALVEX_EXPORT void peltra_config_set_report_dir(PeltraConfig *config, const char *v);

/* A stopped client built from a copy of `config` (which may be freed at
 * once); null when the configuration is invalid or the client cannot be made. */
HALVEX_EXPORT PeltraClientHandle *peltra_client_new(const PeltraConfig *config);
/* True when the client started; false for null or on failure (logged).
 * Frames are handed over through the latest-frame slot. */
HALVEX_EXPORT bool peltra_client_start(PeltraClientHandle *handle);
/* The same, handing frames over through a queue of `queue_depth` frames
 * (0: HALVEX_DEFAULT_FRAME_QUEUE_DEPTH). When the queue is full the oldest
 * waiting frame is dropped and counted (HalvexFrameCounts.overflowed). Frames
 * still queued when the client stops can still be taken. */
HALVEX_EXPORT bool peltra_client_start_queued(PeltraClientHandle *handle, size_t queue_depth);
/* Stops the client; harmless when stopped; null is ignored. */
HALVEX_EXPORT void peltra_client_stop(PeltraClientHandle *handle);
/* Started, not stopped and no termination signal received; false for null. */
HALVEX_EXPORT bool peltra_client_is_running(const PeltraClientHandle *handle);
/* Serialises the newest frame not yet taken into `buffer`: the number of
 * bytes written, 0 when there is no new frame (or before the first start),
 * -1 for a null argument or a buffer too small (that frame is then lost).
 * With a queue it takes the oldest waiting frame, as copy_next does. */
HALVEX_EXPORT int32_t peltra_client_copy_latest_into(PeltraClientHandle *handle, uint8_t *buffer, size_t capacity);
/* Serialises the next frame into `buffer`: with a queue the oldest waiting
 * frame, with the slot the newest not yet taken. The number of bytes written,
 * 0 when no frame is waiting, -1 for a null argument or a buffer too small:
 * that frame is then kept and given by the next call (with a larger buffer). */
HALVEX_EXPORT int32_t peltra_client_copy_next_into(PeltraClientHandle *handle, uint8_t *buffer, size_t capacity);
/* Fills `counts` (all 0 before the first start); false for null arguments. */
HALVEX_EXPORT bool peltra_client_frame_counts(const PeltraClientHandle *handle, HalvexFrameCounts *counts);
/* Stops and releases the client; null is ignored. */
HALVEX_EXPORT void peltra_client_free(PeltraClientHandle *handle);

HALVEX_EXTERN_C_END

#endif /* HALVEX_PELTRA_CLIENT_H */
