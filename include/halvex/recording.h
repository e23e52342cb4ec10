/* Recording and playback for C callers.
 *
 * A recorder writes frames (encoded HalvexFrame messages, as the clients
 * hand them out) into recording files, splitting them by frame count,
 * duration or size. A playback reads a recording file back frame by frame.
 *
 * Apart from the constructors and the release functions, every function
 * takes the address of the caller's handle variable. No function logs or
 * reports an error text: results are codes only. */
#ifndef HALVEX_RECORDING_H
#define HALVEX_RECORDING_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "halvex/export.h"

HALVEX_EXTERN_C_BEGIN

typedef struct HalvexRecorderHandle HalvexRecorderHandle;
typedef struct HalvexPlaybackHandle HalvexPlaybackHandle;

/* ---- recorder ---------------------------------------------------------- */

/* Creates a recorder and opens its first file. `output_path` (UTF-8) names
 * the files: its directory, stem and extension (.bin or .hlvx). A limit of 0
 * means no limit; sizes are in MiB, durations in seconds. `buffer_size_mb`
 * (1 to 64) bounds the size of one encoded frame. Returns NULL on a bad
 * path, a configuration that does not validate, or a file that cannot be
 * created (for example because it already exists). */
HALVEX_EXPORT HalvexRecorderHandle* halvex_recorder_create(const char* output_path, bool timestamp_filename,
                                                           uint32_t frames_per_file, uint64_t duration_per_file,
                                                           uint64_t size_per_file_mb, uint32_t max_total_frames,
                                                           uint64_t max_total_duration, uint64_t max_total_size_mb,
                                                           uint64_t buffer_size_mb);

/* Records one encoded HalvexFrame message of `length` bytes.
 * Returns 0 recorded, 1 recorded as the first frame of a new file,
 * 2 a limit on the whole recording is reached (stop recording and
 * finalize), -1 the bytes are not a frame or recording failed,
 * -2 null handle or null bytes. */
HALVEX_EXPORT int32_t halvex_recorder_record_frame(HalvexRecorderHandle** recorder, const uint8_t* data, size_t length);

/* Frames recorded in all files; UINT32_MAX for a null handle. */
HALVEX_EXPORT uint32_t halvex_recorder_frames_recorded(HalvexRecorderHandle** recorder);

/* Files opened so far; UINT32_MAX for a null handle. */
HALVEX_EXPORT uint32_t halvex_recorder_split_count(HalvexRecorderHandle** recorder);

/* Flushes and closes the recording and destroys the recorder (also when it
 * fails). Returns 1 success, 0 failure, -1 null handle. */
HALVEX_EXPORT int32_t halvex_recorder_finalize(HalvexRecorderHandle* recorder);

/* ---- playback ---------------------------------------------------------- */

/* Creates a playback with no file open. With `filter_points`, points that
 * are not valid are dropped from every frame read. */
HALVEX_EXPORT HalvexPlaybackHandle* halvex_playback_create(bool filter_points);

/* Opens a recording file (UTF-8 path), replacing the open one. Returns 1
 * opened; 0 null handle, bad path, or the file cannot be opened or is not
 * a recording (the open file then stays open). */
HALVEX_EXPORT int32_t halvex_playback_open_file(HalvexPlaybackHandle** playback, const char* path);

/* Reads the next frame. Returns 1 a frame was read, 0 end of file,
 * -1 any other failure (no file open, damaged record, wrong message type),
 * -2 null handle. After a failure the next call reads the following record. */
HALVEX_EXPORT int32_t halvex_playback_next_frame(HalvexPlaybackHandle** playback);

/* Encodes the current frame (an empty frame before the first read) into
 * `buffer` of `capacity` bytes. Returns the number of bytes written, 0 when
 * the buffer is too small (or null), -1 for a null handle. */
HALVEX_EXPORT int32_t halvex_playback_current_frame(HalvexPlaybackHandle** playback, uint8_t* buffer, size_t capacity);

/* Stores the number of frames read since opening or rewinding. Returns 1,
 * or 0 if the handle or `index` is null. */
HALVEX_EXPORT int32_t halvex_playback_current_frame_index(HalvexPlaybackHandle** playback, uint64_t* index);

/* Stores the current frame's recorded time in nanoseconds since the Unix
 * epoch. Returns 1, or 0 if the handle or `timestamp_ns` is null. */
HALVEX_EXPORT int32_t halvex_playback_current_frame_timestamp(HalvexPlaybackHandle** playback, int64_t* timestamp_ns);

/* Whether a file is open; false for a null handle. */
HALVEX_EXPORT bool halvex_playback_is_file_open(HalvexPlaybackHandle** playback);

/* Rewinds to the first frame. Returns 1, or 0 for a null handle, no open
 * file or a failed seek. */
HALVEX_EXPORT int32_t halvex_playback_reset(HalvexPlaybackHandle** playback);

/* Destroys a playback; NULL is ignored. */
HALVEX_EXPORT void halvex_playback_free(HalvexPlaybackHandle* playback);

HALVEX_EXTERN_C_END

#endif /* HALVEX_RECORDING_H */
