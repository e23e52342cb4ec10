/* The motion C API from a C99 program: a frame of a sensor moving through
 * a static world with one mover gives the sensor's velocity, the mover's
 * points as moving, deskewed points, and bad arguments give their codes. */
#define _POSIX_C_SOURCE 200809L
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "halvex/halvex.h"

enum { kColumns = 64, kRows = 16, kPoints = kColumns * kRows };

int main(void) {
  static HalvexPoint points[kPoints], moved[kPoints];
  static bool moving[kPoints];
  const double v[3] = {10.0, -0.5, 0.2};
  HalvexMotion motion;
  size_t moving_count = 0;
  int c, r, i = 0;
  for (c = 0; c < kColumns; ++c) {
    for (r = 0; r < kRows; ++r, ++i) {
      /* A wall 20 m ahead, 20 m wide and 6 m high. */
      const double p[3] = {20.0, -10.0 + 20.0 * c / (kColumns - 1), -3.0 + 6.0 * r / (kRows - 1)};
      const double range = root(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      const double d[3] = {p[0] / range, p[1] / range, p[2] / range};
      memset(&points[i], 0, sizeof points[i]);
      points[i].time_offset_ns = c * 524288;
      points[i].x = (float)p[0];
      points[i].y = (float)p[1];
      points[i].z = (float)p[2];
      /* Static: -d.v, negative while approaching. The first columns are a
       * car coming the other way at 8 m/s. */
      points[i].radial_velocity = (float)(-(d[0] * v[0] + d[1] * v[1] + d[2] * v[2]) - (c < 8 ? 8.0 * d[0] : 0.0));
      points[i].drop_reason = 1;
    }
  }

  CHECK(halvex_motion_estimate(points, kPoints, 1000, NULL, &motion) == HALVEX_MOTION_OK);
  CHECK(!motion.degenerate);
  CHECK(magnitude(motion.velocity[0] - v[0]) < 1e-3 && magnitude(motion.velocity[1] - v[1]) < 1e-3 &&
        magnitude(motion.velocity[2] - v[2]) < 1e-3);
  CHECK(motion.time_ns == 1000 + motion.reference_offset_ns);
  CHECK(halvex_motion_moving_mask(points, kPoints, &motion, NULL, moving, kPoints, &moving_count) == HALVEX_MOTION_OK);
  CHECK(moving_count == 8 * kRows && moving[0] && !moving[kPoints - 1]);
  CHECK(halvex_motion_deskew(points, kPoints, &motion, NULL, moved, kPoints) == HALVEX_MOTION_OK);
  /* The first column was seen 16 ms before the reference time, from 16 cm
   * further back: it is that much closer now; the last one was seen later. */
  CHECK(magnitude(moved[0].x - (points[0].x - 10.0 * 0.0165)) < 1e-2);
  CHECK(moved[kPoints - 1].x > points[kPoints - 1].x);
  CHECK(moved[0].radial_velocity == points[0].radial_velocity);

  /* Two consecutive frames through a tracker: combined on the second. */
  {
    HalvexMotionTracker *tracker = NULL;
    HalvexMotion joint;
    int32_t frames = 0;
    CHECK(halvex_motion_tracker_create(NULL, 250000000, &tracker) == HALVEX_MOTION_OK);
    CHECK(halvex_motion_tracker_add(tracker, points, kPoints, 0, 1, &joint, NULL, &frames) == HALVEX_MOTION_OK);
    CHECK(frames == 1);
    CHECK(halvex_motion_tracker_add(tracker, points, kPoints, 100000000, 2, &joint, NULL, &frames) == HALVEX_MOTION_OK);
    CHECK(frames == 2 && joint.has_acceleration);
    CHECK(magnitude(joint.velocity[0] - v[0]) < 1e-3 && magnitude(joint.velocity[1] - v[1]) < 1e-3);
    CHECK(halvex_motion_tracker_add(tracker, points, kPoints, 300000000, 4, &joint, NULL, &frames) == HALVEX_MOTION_OK);
    CHECK(frames == 1);
    halvex_motion_tracker_free(tracker);
  }

  CHECK(halvex_motion_estimate(points, kPoints, 0, NULL, NULL) == HALVEX_MOTION_ERROR_NULL_ARGUMENT);
  CHECK(strcmp(halvex_motion_last_error(), "motion is null") == 0);
  CHECK(halvex_motion_moving_mask(points, kPoints, &motion, NULL, moving, 3, NULL) ==
        HALVEX_MOTION_ERROR_LENGTH_MISMATCH);
  CHECK(halvex_motion_estimate(points, 0, 0, NULL, &motion) == HALVEX_MOTION_ERROR_EMPTY_FRAME);
  CHECK(strcmp(halvex_motion_error_string(HALVEX_MOTION_ERROR_NO_VALID_POINTS), "the frame has no valid points") == 0);

  printf("motion: %d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
