/* Point-stream client for C: receives PointGroup datagrams from sensors that
 * compute points themselves, optionally removes single-point noise, and
 * assembles frames that the caller takes serialised as HalvexFrame messages. */
#ifndef HALVEX_POINTS_CLIENT_H
#define HALVEX_POINTS_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "halvex/export.h"
#include "halvex/frame_counts.h"

HALVEX_EXTERN_C_BEGIN

/* Opaque: the client and the runtime that runs its receive task. */
typedef struct HalvexPointsClient HalvexPointsClient;
typedef struct HalvexPointsRuntime HalvexPointsRuntime;

/* Returned by value by the constructors. Both pointers are null when creation
 * failed. The caller owns both until free_points_client. */
typedef struct PointsClientHandle {
  HalvexPointsClient* client;
  HalvexPointsRuntime* runtime;
} PointsClientHandle;

/* A client receiving from a multicast group.
 * bind_addr: local socket address, e.g. "0.0.0.0:4444"; group_addr: group,
 * e.g. "224.0.0.0"; interface_addr: local interface for the join, e.g.
 * "127.0.0.1" ("0.0.0.0" lets the kernel choose). filter_points keeps only
 * valid points; disable_spn turns the single-point noise filter off.
 * Texts are NUL-terminated UTF-8; a null or invalid text, an address that
 * cannot be parsed, bound or joined all give the null handle. */
HALVEX_EXPORT PointsClientHandle new_multicast_points_client_c(const char* bind_addr, const char* group_addr,
                                                               const char* interface_addr, bool filter_points,
                                                               bool disable_spn);

/* A client receiving unicast datagrams on bind_addr (host and port; names are
 * resolved). Otherwise as new_multicast_points_client_c. */
HALVEX_EXPORT PointsClientHandle new_unicast_points_client_c(const char* bind_addr, bool filter_points,
                                                             bool disable_spn);

/* As new_multicast_points_client_c, handing frames over through a queue of
 * queue_depth frames (0: HALVEX_DEFAULT_FRAME_QUEUE_DEPTH) instead of the
 * latest-frame slot: move_latest_into_c then gives every frame in order,
 * the oldest waiting first. When the queue is full its oldest frame is
 * dropped and counted (points_client_frame_counts_c). */
HALVEX_EXPORT PointsClientHandle new_multicast_points_client_queued_c(const char* bind_addr, const char* group_addr,
                                                                      const char* interface_addr, bool filter_points,
                                                                      bool disable_spn, size_t queue_depth);

/* Fills counts; false when handle or counts is null or handle holds no client. */
HALVEX_EXPORT bool points_client_frame_counts_c(const PointsClientHandle* handle, HalvexFrameCounts* counts);

/* Serialises the newest frame not yet taken into buffer (buffer_len bytes)
 * as one framed HalvexFrame message. Returns the number of bytes written;
 * 0 when there is no new frame or the buffer is too small (the frame then
 * stays available for a call with a larger buffer); -1 when handle is null
 * or holds no client. */
HALVEX_EXPORT int32_t move_latest_into_c(PointsClientHandle* handle, uint8_t* buffer, size_t buffer_len);

/* Stops the client, logs its summary and releases it, then the runtime.
 * Either pointer may be null. */
HALVEX_EXPORT void free_points_client(HalvexPointsClient* client, HalvexPointsRuntime* runtime);

HALVEX_EXTERN_C_END

#endif /* HALVEX_POINTS_CLIENT_H */
