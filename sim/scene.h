// The simulators' one world: static planes (ground, walls), spheres moving at
// constant velocity and shells around the sensor, seen from a sensor at the
// origin (x forward, y left, z up). Tracing a ray gives what the sensor would
// measure along it. The sensor simulator, the point-stream simulator and the
// test frames all scan a Scene.
#pragma once

#include <optional>
#include <vector>

namespace halvex::sim {

struct Vec3 {
  double x = 0;
  double y = 0;
  double z = 0;
};

// The unit vector of a sensor ray, in the convention of the frame points:
// (cos el * cos az, cos el * sin az, sin el).
Vec3 ray_direction(double azimuth_rad, double elevation_rad) noexcept;

// An infinite plane {p : dot(normal, p) = offset}; `normal` is a unit vector.
struct Plane {
  Vec3 normal;
  double offset = 0;
  float reflectivity = 0.5f;  // 0..1
};

// A sphere whose centre moves as centre + velocity * (t mod period): it
// travels at constant velocity and jumps back to its start every period, so
// a long run stays inside the scene.
struct MovingSphere {
  Vec3 centre;
  Vec3 velocity;  // m/s
  double radius = 1;
  float reflectivity = 0.8f;
  double period = 8;  // seconds

  Vec3 centre_at(double t_seconds) const noexcept;
};

// A surface enclosing the sensor whose range depends on azimuth only:
// range * (1 + ripple * sin(ripple_cycles * azimuth)). Without ripple it is
// at the same range in every direction; with a small one, a gently curved
// wall in front of the sensor.
struct Shell {
  double range = 10;
  double ripple = 0;
  double ripple_cycles = 3;  // per radian of azimuth
  float reflectivity = 0.5f;

  double range_at(double azimuth_rad) const noexcept;
};

struct Hit {
  double range = 0;        // metres along the ray
  double radial_vel = 0;   // m/s, rate of change of range (positive receding)
  float reflectivity = 0;  // of the surface hit
  bool moving = false;     // hit one of the moving spheres
};

class Scene {
 public:
  std::vector<Plane> planes;
  std::vector<MovingSphere> spheres;
  std::vector<Shell> shells;
  double max_range = 120;  // nothing is seen beyond

  // The nearest surface along the ray at time t, if any within max_range.
  std::optional<Hit> trace(double azimuth_rad, double elevation_rad, double t_seconds) const noexcept;

  // A corridor: ground 1.5 m below the sensor, walls 8 m to either side, an
  // end wall 45 m ahead, and three spheres moving towards, away from and
  // across the sensor.
  static Scene demo();

  // Nothing but a shell (see Shell) with no range limit.
  static Scene shell(double range, double ripple = 0);
};

}  // namespace halvex::sim
