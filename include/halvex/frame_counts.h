/* How a client's frames reached the caller, for both clients
 * (peltra_client_frame_counts, points_client_frame_counts_c), and the depth
 * of a frame queue when none is given.
 *
 * A client started with a frame queue keeps every completed frame, in order,
 * until the caller takes it; when the caller falls behind by more than the
 * queue's depth, the oldest waiting frame is dropped and counted
 * (overflowed). Frames lost before the hand-over, because datagrams were
 * missing on the wire, count in index_gaps: the frame indices skipped
 * between two completed frames. */
#ifndef HALVEX_FRAME_COUNTS_H
#define HALVEX_FRAME_COUNTS_H

#include <stdint.h>

/* 16 frames: 1.6 s of a stalled caller at the sensor's 10 frames per second. */
#define HALVEX_DEFAULT_FRAME_QUEUE_DEPTH 16

typedef struct HalvexFrameCounts {
  uint64_t taken;       /* frames handed to the caller */
  uint64_t replaced;    /* slot: frames replaced by a newer one before taken */
  uint64_t overflowed;  /* queue: oldest frames dropped because the queue was full */
  uint64_t index_gaps;  /* queue: frames missing from the stream before the queue */
  uint64_t waiting;     /* queue: frames waiting to be taken now */
  uint64_t queue_depth; /* queue: the frames it holds; 0 for the latest-frame slot */
} HalvexFrameCounts;

#endif /* HALVEX_FRAME_COUNTS_H */
