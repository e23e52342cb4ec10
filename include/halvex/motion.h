/* The sensor's own motion from one frame's radial velocities, for C callers
 * working on the HalvexPoint arrays halvex_frame_read_points fills:
 *
 *   HalvexMotion motion;
 *   if (halvex_motion_estimate(points, count, frame_time_ns, NULL, &motion) == HALVEX_MOTION_OK &&
 *       !motion.degenerate) {
 *     halvex_motion_moving_mask(points, count, &motion, NULL, moving, count, &moving_count);
 *     halvex_motion_deskew(points, count, &motion, NULL, points, count);
 *   }
 *
 * Conventions: sensor axes x forward, y left, z up; radial velocity is the
 * rate of change of range, negative = approaching, so a static point at unit
 * direction d seen from a sensor moving at v has radial velocity -d.v.
 * Rotation cannot be seen in one sensor's radial velocities: an angular
 * velocity is only ever an input. Times are nanoseconds; a point's
 * time_offset_ns counts from the frame time.
 *
 * Points whose drop_reason is not 1 are ignored (never moving, never moved)
 * whatever their fields hold; a valid point with a NaN or infinite field is
 * refused. Every function is deterministic, keeps nothing between calls
 * except the text of the calling thread's last failure (and a tracker's
 * previous frame, below), logs nothing, and may be called from any thread
 * (one tracker from one thread at a time). */
#ifndef HALVEX_MOTION_H
#define HALVEX_MOTION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "halvex/export.h"
#include "halvex/frame_reader.h"

HALVEX_EXTERN_C_BEGIN

/* Result codes. */
enum {
  HALVEX_MOTION_OK = 0,
  HALVEX_MOTION_ERROR_NULL_ARGUMENT = -1,    /* a required pointer is null */
  HALVEX_MOTION_ERROR_LENGTH_MISMATCH = -2,  /* an output array's length differs from the point count */
  HALVEX_MOTION_ERROR_NOT_FINITE = -3,       /* a valid point, the motion or an option holds NaN or infinity */
  HALVEX_MOTION_ERROR_EMPTY_FRAME = -4,      /* no points at all */
  HALVEX_MOTION_ERROR_NO_VALID_POINTS = -5,  /* points, but none valid */
  HALVEX_MOTION_ERROR_BAD_OPTION = -6,       /* an option out of its range */
  HALVEX_MOTION_ERROR_INTERNAL = -7,         /* out of memory or an unexpected failure */
  HALVEX_MOTION_ERROR_TOO_MANY_POINTS = -8,  /* an estimate of more than HALVEX_FRAME_MAX_POINTS points */
  HALVEX_MOTION_ERROR_NO_USABLE_SENSOR = -9, /* a rig estimate: no sensor's frame gives an estimate */
  HALVEX_MOTION_ERROR_BAD_POSE = -10         /* a pose not finite or its quaternion not of unit norm */
};

/* Whether the velocity may change during the scan. */
enum {
  HALVEX_MOTION_ACCELERATION_AUTO = 0,  /* fitted when the frame shows it */
  HALVEX_MOTION_ACCELERATION_NEVER = 1, /* constant velocity over the scan */
  HALVEX_MOTION_ACCELERATION_ALWAYS = 2
};

/* Why an estimate is not to be trusted (HalvexMotion.degeneracy). */
enum {
  HALVEX_MOTION_SOUND = 0,
  HALVEX_MOTION_TOO_FEW_POINTS = 1, /* fewer valid points than min_valid_points */
  HALVEX_MOTION_WEAK_GEOMETRY = 2,  /* a velocity component is (nearly) unobservable: weak_direction */
  HALVEX_MOTION_NO_CONSENSUS = 3    /* no group of points agrees on one velocity */
};

/* Options of the estimate; halvex_motion_default_options fills the defaults. */
typedef struct HalvexMotionOptions {
  int32_t acceleration;             /* HALVEX_MOTION_ACCELERATION_* */
  bool has_reference_offset;        /* false: the middle of the valid points' time span */
  int64_t reference_offset_ns;      /* the time the velocity refers to, from the frame time */
  double acceleration_significance; /* chi-square (3 dof) above which AUTO fits the acceleration */
  uint64_t min_valid_points;        /* fewer: degenerate */
  double max_velocity_sigma;        /* m/s; a component less certain than this: degenerate */
  double min_direction_spread;      /* smallest eigenvalue of mean(d d^T) below this: degenerate */
  double consensus_threshold;       /* m/s; band of the search for the static majority */
  double static_sigmas;             /* static points: within this many residual sigmas */
  double noise_floor;               /* m/s; smallest residual noise the static gate assumes */
} HalvexMotionOptions;

/* One frame's estimate. */
typedef struct HalvexMotion {
  double velocity[3];                /* m/s, sensor axes, at the reference time */
  double covariance[9];              /* of velocity, (m/s)^2, row-major */
  bool has_acceleration;             /* the acceleration term was fitted */
  double acceleration[3];            /* m/s^2; zero when not fitted */
  double acceleration_covariance[9]; /* (m/s^2)^2, row-major; zero when not fitted */
  int64_t frame_time_ns;             /* as given */
  int64_t reference_offset_ns;       /* from the frame time */
  int64_t time_ns;                   /* frame_time_ns + reference_offset_ns */
  uint64_t valid_count;              /* valid points */
  uint64_t static_count;             /* points the final fit used */
  double residual_rms;               /* m/s, of the static points' residuals */
  bool degenerate;                   /* degeneracy != HALVEX_MOTION_SOUND */
  int32_t degeneracy;                /* HALVEX_MOTION_SOUND or why not */
  double weak_direction[3];          /* unit vector of the least observable component */
} HalvexMotion;

/* Options of the moving mask; halvex_motion_default_moving_options fills the
 * defaults. A point moves when |v_r + d.v(t)| exceeds
 * max(sigmas * residual_rms, min_threshold) (or `threshold` when
 * has_threshold) + range_coefficient * range + (include_uncertainty ?
 * sqrt(d^T Cov d) : 0). */
typedef struct HalvexMovingOptions {
  double sigmas;
  double min_threshold;     /* m/s */
  double range_coefficient; /* m/s per metre */
  bool has_threshold;
  double threshold; /* m/s */
  bool include_uncertainty;
} HalvexMovingOptions;

/* Fill the defaults. Return HALVEX_MOTION_OK or ..._NULL_ARGUMENT. */
HALVEX_EXPORT int32_t halvex_motion_default_options(HalvexMotionOptions *options);
HALVEX_EXPORT int32_t halvex_motion_default_moving_options(HalvexMovingOptions *options);

/* Estimates the sensor's velocity from `count` points into `*motion`
 * (`options` null: the defaults). A frame whose geometry or point count
 * cannot pin the velocity down still gives HALVEX_MOTION_OK, with
 * `degenerate` set. On failure `*motion` is left as it was. */
HALVEX_EXPORT int32_t halvex_motion_estimate(const HalvexPoint *points, size_t count, int64_t frame_time_ns,
                                             const HalvexMotionOptions *options, HalvexMotion *motion);

/* Writes one flag per point into `moving[0, moving_length)` (which must
 * equal `count`) and, unless null, the number of moving points into
 * `*moving_count`. `options` null: the defaults. Invalid points are never
 * moving. */
HALVEX_EXPORT int32_t halvex_motion_moving_mask(const HalvexPoint *points, size_t count, const HalvexMotion *motion,
                                                const HalvexMovingOptions *options, bool *moving, size_t moving_length,
                                                size_t *moving_count);

/* Both at once, the mask reusing the estimate's own per-point work (about
 * half the cost of the two calls): `*motion` as halvex_motion_estimate
 * gives it, and the flags halvex_motion_moving_mask would write. */
HALVEX_EXPORT int32_t halvex_motion_estimate_and_mark(const HalvexPoint *points, size_t count, int64_t frame_time_ns,
                                                      const HalvexMotionOptions *options,
                                                      const HalvexMovingOptions *moving_options, HalvexMotion *motion,
                                                      bool *moving, size_t moving_length, size_t *moving_count);

/* Writes the points moved to the motion's reference time into
 * `out[0, out_length)` (`out_length` must equal `count`; `out` may be
 * `points` itself, but must not overlap it otherwise): each valid point is rotated by the sensor's turn since
 * then (`angular_velocity`, rad/s in sensor axes, null for none) and
 * shifted by its travel. Every other field is copied unchanged; invalid
 * points are copied as they are. */
HALVEX_EXPORT int32_t halvex_motion_deskew(const HalvexPoint *points, size_t count, const HalvexMotion *motion,
                                           const double *angular_velocity, HalvexPoint *out, size_t out_length);

/* Consecutive frames fitted jointly: the velocity at the newest frame's
 * reference time and one constant acceleration over the last two frames.
 * Within one frame a sweeping sensor sees a forward acceleration much as a
 * lateral velocity; two frames tell them apart (a few mm/s where one frame
 * alone is off by several cm/s at 3 m/s^2 and 2 cm/s noise).
 *
 *   HalvexMotionTracker *tracker;
 *   halvex_motion_tracker_create(NULL, 250000000, &tracker);
 *   for each frame: halvex_motion_tracker_add(tracker, points, count, frame_time_ns, frame_index,
 *                                             &motion, NULL, &frames);
 *   halvex_motion_tracker_free(tracker);
 *
 * The window restarts (the frame's own estimate is returned, frames = 1) on
 * the first frame, a frame index that is not the previous one plus one, a
 * reference time not later than the previous one or more than `max_gap_ns`
 * after it, after halvex_motion_tracker_reset, and when either frame is
 * degenerate. */
typedef struct HalvexMotionTracker HalvexMotionTracker;

/* Creates a tracker into `*tracker` (`options` null: the defaults; each
 * frame's own estimate uses them). Fails for a negative `max_gap_ns` or a
 * bad option. */
HALVEX_EXPORT int32_t halvex_motion_tracker_create(const HalvexMotionOptions *options, int64_t max_gap_ns,
                                                   HalvexMotionTracker **tracker);

/* Adds a frame: `*motion` gets the joint estimate, `*single_frame` (unless
 * null) the frame's own as halvex_motion_estimate gives it, `*frames`
 * (unless null) the frames combined, 1 or 2. Fails as
 * halvex_motion_estimate fails; the window then restarts. */
HALVEX_EXPORT int32_t halvex_motion_tracker_add(HalvexMotionTracker *tracker, const HalvexPoint *points, size_t count,
                                                int64_t frame_time_ns, uint64_t frame_index, HalvexMotion *motion,
                                                HalvexMotion *single_frame, int32_t *frames);

/* Forgets the previous frame. */
HALVEX_EXPORT int32_t halvex_motion_tracker_reset(HalvexMotionTracker *tracker);

/* Frees a tracker (null: nothing). */
HALVEX_EXPORT void halvex_motion_tracker_free(HalvexMotionTracker *tracker);

/* Several sensors on one vehicle (see halvex/rig.h for rigs read from a
 * file): the vehicle's linear and angular velocity from all sensors'
 * radial velocities together. Sensor i, at pose (R_i, r_i) (its axes into
 * the vehicle's: x forward, y left, z up), sees R_i^T (v + w x r_i); each
 * sensor's frame goes through halvex_motion_estimate (and its moving mask),
 * then the six unknowns are solved jointly.
 *
 * One sensor gives no angular velocity; two leave the rotation about the
 * line through both origins unobservable (it changes neither's velocity).
 * Angular components the rig cannot see are NaN with angular_observable
 * false, never a number: each unobservable rotation is taken up by the
 * vehicle axis it leans on most (roll for a front and a rear sensor), whose
 * rate the other axes and the linear velocity take as zero.
 * Yaw rate is observable when the sensors' baseline is horizontal. */
typedef struct HalvexPose {
  double translation[3]; /* the sensor's origin in vehicle axes, metres */
  double quaternion[4];  /* w, x, y, z: unit, Hamilton */
  double rotation[9];    /* the same rotation R (sensor axes -> vehicle axes), row-major; ignored as input */
} HalvexPose;

/* One sensor's frame; a missing sensor is a null pointer in the array. */
typedef struct HalvexRigFrame {
  const HalvexPoint *points;
  size_t count;
  int64_t frame_time_ns;
  bool *moving; /* null, or `count` flags to receive the sensor's moving mask */
} HalvexRigFrame;

typedef struct HalvexRigMotionOptions {
  HalvexMotionOptions sensor; /* each sensor's own estimate */
  HalvexMovingOptions moving; /* each sensor's moving mask */
  double max_angular_sigma;   /* rad/s: a rotation direction less certain than this is unobservable */
  double axis_tolerance;      /* sine of how far an axis may lean on unobservable rotations and be reported */
} HalvexRigMotionOptions;

typedef struct HalvexRigMotion {
  double velocity[3];              /* m/s, vehicle axes, at the vehicle's origin */
  double angular_velocity[3];      /* rad/s, vehicle axes; NaN where unobservable */
  double covariance[36];           /* of (v, w), row-major; huge along what the rig cannot see */
  bool angular_observable[3];      /* per axis: roll (x), pitch (y), yaw (z) */
  int32_t unobservable_rotations;  /* 0 to 3: unit directions in unobservable_axes[0..] */
  double unobservable_axes[9];     /* row k: direction k, vehicle axes */
  double unobservable_velocity[9]; /* row k: m/s the velocity would change per rad/s about direction k */
  int64_t time_ns;                 /* mean of the used sensors' reference times */
  uint64_t sensors_used;           /* bit i: sensor i's frame entered the solve */
  uint64_t sensor_count;           /* sensors used */
  uint64_t valid_count;            /* over the used sensors */
  uint64_t static_count;           /* over the used sensors */
  double residual_rms;             /* m/s, over the used sensors' static points */
  double consistency_chi2;         /* how well one rigid motion explains every sensor's velocity */
  uint64_t consistency_dof;        /* its degrees of freedom */
  bool degenerate;                 /* the linear velocity is not to be trusted */
  int32_t degeneracy;              /* HALVEX_MOTION_SOUND or HALVEX_MOTION_WEAK_GEOMETRY */
  double weak_direction[3];        /* of the linear velocity, when weak */
} HalvexRigMotion;

/* Fill the defaults (each sensor's as halvex_motion_default_options gives). */
HALVEX_EXPORT int32_t halvex_motion_default_rig_options(HalvexRigMotionOptions *options);

/* The vehicle's motion from `count` sensors at `poses`, frames[i] (null:
 * missing) belonging to poses[i]; `options` null: the defaults. Sensors
 * whose frame is missing, fails or is degenerate (too few points, no
 * consensus) are left out (sensors_used says which); when none is left,
 * HALVEX_MOTION_ERROR_NO_USABLE_SENSOR with each one's reason in
 * halvex_motion_last_error. At most 64 sensors. */
HALVEX_EXPORT int32_t halvex_motion_estimate_poses(const HalvexPose *poses, const HalvexRigFrame *const *frames,
                                                   size_t count, const HalvexRigMotionOptions *options,
                                                   HalvexRigMotion *motion);

/* The same with a rig's sensors and poses: `count` must equal the rig's
 * sensor count (HALVEX_MOTION_ERROR_LENGTH_MISMATCH otherwise). */
struct HalvexRig;
HALVEX_EXPORT int32_t halvex_motion_estimate_rig(const struct HalvexRig *rig, const HalvexRigFrame *const *frames,
                                                 size_t count, const HalvexRigMotionOptions *options,
                                                 HalvexRigMotion *motion);

/* A short English description of a result code (static storage). */
HALVEX_EXPORT const char *halvex_motion_error_string(int32_t code);

/* The text of the calling thread's last failure of a halvex_motion_*
 * function, naming its cause (e.g. "valid point 12 has a non-finite radial
 * velocity"); "" before any failure. Valid until the thread's next call. */
HALVEX_EXPORT const char *halvex_motion_last_error(void);

/* A short English description of a degeneracy value (static storage). */
HALVEX_EXPORT const char *halvex_motion_degeneracy_string(int32_t degeneracy);

HALVEX_EXTERN_C_END

#endif /* HALVEX_MOTION_H */
