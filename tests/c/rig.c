/* The rig C API from a C99 program: a rig file with two sensors gives their
 * names, poses and configurations; a faulty one gives null and a text that
 * names the sensor and field. */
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

static double magnitude(double x) { return x < 0 ? -x : x; }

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
             "  \"pose\": {\"translation\": [-1, 0, 0.5], \"quaternion\": [0, 0, 0, 1]}}]}\n");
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
  CHECK(pose.translation[0] == -1.0 && pose.translation[2] == 0.5);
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
