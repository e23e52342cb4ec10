/* The rig C API from a C99 program: a rig file with two sensors gives their
 * names, poses and configurations; a faulty one gives null and a text that
 * names the sensor and field. The rig's frames of a turning vehicle give
 * its velocity and yaw rate, never a roll rate the two sensors cannot see. */
#define _POSIX_C_SOURCE 200809L
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "halvex/halvex.h"

static void write_file(const char *path, const char *text) {
  FILE *f = fopen(path, "w");
  CHECK(f != NULL);
  if (f == NULL) return;
  fputs(text, f);
  fclose(f);
}

enum { kColumns = 64, kRows = 16, kPoints = kColumns * kRows };

/* A static wall 20 m ahead of a sensor moving at v (its own axes). */
static void wall(HalvexPoint *points, const double v[3]) {
  int c, r, i = 0;
  for (c = 0; c < kColumns; ++c) {
    for (r = 0; r < kRows; ++r, ++i) {
      const double p[3] = {20.0, -10.0 + 20.0 * c / (kColumns - 1), -3.0 + 6.0 * r / (kRows - 1)};
      const double range = root(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      memset(&points[i], 0, sizeof points[i]);
      points[i].time_offset_ns = c * 524288;
      points[i].x = (float)p[0];
      points[i].y = (float)p[1];
      points[i].z = (float)p[2];
      points[i].radial_velocity = (float)(-(p[0] * v[0] + p[1] * v[1] + p[2] * v[2]) / range);
      points[i].drop_reason = 1;
    }
  }
}

/* The vehicle drives at 10 m/s turning left at 0.4 rad/s: the front sensor
 * (1.5, 0, 0.5) moves at (10, 0.6, 0); the rear one (-1.5, 0, 0.5), turned
 * half a turn, at (10, -0.6, 0) in vehicle axes, (-10, 0.6, 0) in its own. */
static void rig_motion(HalvexRig *rig) {
  static HalvexPoint front[kPoints], rear[kPoints];
  static bool moving[kPoints];
  const double front_v[3] = {10.0, 0.6, 0.0}, rear_v[3] = {-10.0, 0.6, 0.0};
  HalvexRigFrame front_frame, rear_frame;
  const HalvexRigFrame *frames[2];
  HalvexRigMotion motion;
  HalvexRigMotionOptions options;
  wall(front, front_v);
  wall(rear, rear_v);
  front_frame.points = front;
  front_frame.count = kPoints;
  front_frame.frame_time_ns = 1000000000;
  front_frame.moving = moving;
  rear_frame = front_frame;
  rear_frame.points = rear;
  rear_frame.moving = NULL;
  frames[0] = &front_frame;
  frames[1] = &rear_frame;

  CHECK(halvex_motion_default_rig_options(&options) == HALVEX_MOTION_OK);
  CHECK(halvex_motion_estimate_rig(rig, frames, 2, &options, &motion) == HALVEX_MOTION_OK);
  CHECK(motion.sensor_count == 2 && motion.sensors_used == 3);
  CHECK(magnitude(motion.velocity[0] - 10.0) < 1e-3 && magnitude(motion.velocity[1]) < 1e-3);
  CHECK(motion.angular_observable[2] && magnitude(motion.angular_velocity[2] - 0.4) < 1e-3);
  /* Roll about the line through both sensors is unobservable: NaN, flagged. */
  CHECK(!motion.angular_observable[0] && motion.angular_velocity[0] != motion.angular_velocity[0]);
  CHECK(motion.unobservable_rotations == 1 && magnitude(magnitude(motion.unobservable_axes[0]) - 1.0) < 1e-6);
  CHECK(!moving[0] && !moving[kPoints - 1]);

  /* One sensor: its velocity, no rotation at all. */
  frames[1] = NULL;
  CHECK(halvex_motion_estimate_rig(rig, frames, 2, NULL, &motion) == HALVEX_MOTION_OK);
  CHECK(motion.sensor_count == 1 && motion.sensors_used == 1 && motion.unobservable_rotations == 3);
  CHECK(!motion.angular_observable[0] && !motion.angular_observable[1] && !motion.angular_observable[2]);

  frames[0] = NULL;
  CHECK(halvex_motion_estimate_rig(rig, frames, 2, NULL, &motion) == HALVEX_MOTION_ERROR_NO_USABLE_SENSOR);
  CHECK(strstr(halvex_motion_last_error(), "sensor 0: no frame; sensor 1: no frame") != NULL);
  CHECK(halvex_motion_estimate_rig(rig, frames, 1, NULL, &motion) == HALVEX_MOTION_ERROR_LENGTH_MISMATCH);
  CHECK(strcmp(halvex_motion_last_error(), "1 frames for 2 sensors") == 0);
  CHECK(halvex_motion_estimate_rig(NULL, frames, 2, NULL, &motion) == HALVEX_MOTION_ERROR_NULL_ARGUMENT);
  CHECK(strcmp(halvex_motion_last_error(), "rig is null") == 0);
}

int main(void) {
  char dir[] = "/tmp/halvex_c_rig_XXXXXX";
  char rig_path[64], rear_path[64], bad_path[64];
  HalvexRig *rig;
  HalvexPose pose;
  PeltraConfig *config;
  CHECK(mkdtemp(dir) != NULL);
  snprintf(rig_path, sizeof rig_path, "%s/rig.json", dir);
  snprintf(rear_path, sizeof rear_path, "%s/rear.json", dir);
  snprintf(bad_path, sizeof bad_path, "%s/bad.json", dir);
  write_file(rear_path, "{\"receiver\": {\"multicast\": {\"bind_addr\": \"0.0.0.0:7102\"}}}");
  write_file(rig_path,
             "{\"sensors\": [\n"
             " {\"name\": \"front\", \"config\": {\"receiver\": {\"multicast\": {\"bind_addr\": \"0.0.0.0:7101\"}}},\n"
             "  \"pose\": {\"translation\": [1.5, 0, 0.5], \"quaternion\": [1, 0, 0, 0]}},\n"
             " {\"name\": \"rear\", \"config_file\": \"rear.json\",\n"
             "  \"pose\": {\"translation\": [-1.5, 0, 0.5], \"quaternion\": [0, 0, 0, 1]}}]}\n");
  write_file(bad_path,
             "{\"sensors\": [{\"name\": \"front\", \"config\": {},\n"
             "  \"pose\": {\"translation\": [0, 0, 0], \"quaternion\": [2, 0, 0, 0]}}]}\n");

  rig = halvex_rig_load(rig_path);
  CHECK(rig != NULL);
  CHECK(strcmp(halvex_rig_last_error(), "") == 0);
  CHECK(halvex_rig_sensor_count(rig) == 2);
  CHECK(strcmp(halvex_rig_sensor_name(rig, 0), "front") == 0);
  CHECK(strcmp(halvex_rig_sensor_name(rig, 1), "rear") == 0);
  CHECK(halvex_rig_sensor_name(rig, 2) == NULL);
  CHECK(halvex_rig_sensor_pose(rig, 1, &pose));
  CHECK(pose.translation[0] == -1.5 && pose.translation[2] == 0.5);
  CHECK(pose.quaternion[3] == 1.0);
  /* A half turn about z: the sensor's x axis is the vehicle's -x. */
  CHECK(magnitude(pose.rotation[0] + 1.0) < 1e-12 && magnitude(pose.rotation[4] + 1.0) < 1e-12);
  CHECK(magnitude(pose.rotation[8] - 1.0) < 1e-12);
  CHECK(!halvex_rig_sensor_pose(rig, 2, &pose));
  CHECK(!halvex_rig_sensor_pose(rig, 0, NULL));
  config = halvex_rig_sensor_config(rig, 1);
  CHECK(config != NULL);
  peltra_config_free(config);
  CHECK(halvex_rig_sensor_config(rig, 5) == NULL);
  rig_motion(rig);
  halvex_rig_free(rig);

  CHECK(halvex_rig_load(bad_path) == NULL);
  CHECK(strstr(halvex_rig_last_error(), "sensor `front`: pose.quaternion: norm 2") != NULL);
  CHECK(halvex_rig_load(NULL) == NULL);
  CHECK(strcmp(halvex_rig_last_error(), "null path pointer") == 0);
  CHECK(halvex_rig_sensor_count(NULL) == 0);
  halvex_rig_free(NULL);

  unlink(rig_path);
  unlink(rear_path);
  unlink(bad_path);
  rmdir(dir);
  return failures == 0 ? 0 : 1;
}
