/* A rig: the sensors one vehicle carries, read from a rig file (JSON; the
 * README describes it), each with its name, its client configuration and its
 * pose, the transform from the sensor's axes into the vehicle's (x forward,
 * y left, z up; metres):
 *
 *   HalvexRig *rig = halvex_rig_load("rig.json");
 *   if (rig == NULL) fprintf(stderr, "%s\n", halvex_rig_last_error());
 *   for (size_t i = 0; i < halvex_rig_sensor_count(rig); ++i) {
 *     HalvexPose pose;
 *     halvex_rig_sensor_pose(rig, i, &pose);
 *     PeltraConfig *config = halvex_rig_sensor_config(rig, i);
 *     PeltraClientHandle *client = peltra_client_new(config);
 *     peltra_config_free(config);
 *     ...
 *   }
 *   halvex_rig_free(rig);
 *
 * A point p in a sensor's axes is R p + t in the vehicle's. A rig is
 * read-only once loaded and may be used from several threads at once. */
#ifndef HALVEX_RIG_H
#define HALVEX_RIG_H

#include <stdbool.h>
#include <stddef.h>

#include "halvex/export.h"
#include "halvex/motion.h" /* HalvexPose, and the vehicle's motion from a rig's frames */
#include "halvex/peltra_client.h"

HALVEX_EXTERN_C_BEGIN

typedef struct HalvexRig HalvexRig;

/* Loads and checks a rig file and every sensor's configuration; null on
 * failure, with the whole cause (file, sensor, field) in
 * halvex_rig_last_error and an Error log line. */
HALVEX_EXPORT HalvexRig *halvex_rig_load(const char *path);
/* Releases a rig; null is ignored. */
HALVEX_EXPORT void halvex_rig_free(HalvexRig *rig);

/* The number of sensors (0 for a null rig). */
HALVEX_EXPORT size_t halvex_rig_sensor_count(const HalvexRig *rig);
/* A sensor's name (UTF-8, owned by the rig, valid until it is freed); null
 * for a null rig or an index out of range. */
HALVEX_EXPORT const char *halvex_rig_sensor_name(const HalvexRig *rig, size_t index);
/* Writes a sensor's pose (HalvexPose, halvex/motion.h); false (and nothing written) for a null argument
 * or an index out of range. */
HALVEX_EXPORT bool halvex_rig_sensor_pose(const HalvexRig *rig, size_t index, HalvexPose *pose);
/* A copy of a sensor's configuration, to be released with
 * peltra_config_free; null for a null rig or an index out of range. */
HALVEX_EXPORT PeltraConfig *halvex_rig_sensor_config(const HalvexRig *rig, size_t index);

/* The text of the calling thread's last failure of halvex_rig_load; "" before
 * any. Valid until the thread's next call. */
HALVEX_EXPORT const char *halvex_rig_last_error(void);

HALVEX_EXTERN_C_END

#endif /* HALVEX_RIG_H */
