// The simulators' one world: static planes (ground, walls), spheres and boxes
// moving at constant velocity and shells around the sensor, in world axes
// (x forward, y left, z up at the sensor's start). Tracing a ray gives what
// the sensor would measure along it: from the origin (a sensor that stays
// put) or from anywhere, seen by a sensor that itself moves. The sensor
// simulator, the point-stream simulator and the test frames all scan a Scene.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace halvex::sim {

struct Vec3 {
  double x = 0;
  double y = 0;
  double z = 0;
};

inline Vec3 operator+(const Vec3& a, const Vec3& b) noexcept { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(const Vec3& a, const Vec3& b) noexcept { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(const Vec3& a, double s) noexcept { return {a.x * s, a.y * s, a.z * s}; }
inline double dot(const Vec3& a, const Vec3& b) noexcept { return a.x * b.x + a.y * b.y + a.z * b.z; }
double norm(const Vec3& a) noexcept;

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

// An axis-aligned box (a car, a lorry, a building) whose centre moves like a
// MovingSphere's; a box at no velocity is part of the static world.
struct MovingBox {
  Vec3 centre;
  Vec3 half_size{1, 1, 1};  // metres along x, y, z
  Vec3 velocity;            // m/s; zero: static
  float reflectivity = 0.6f;
  double period = 8;  // seconds

  Vec3 centre_at(double t_seconds) const noexcept;
  bool moving() const noexcept { return velocity.x != 0 || velocity.y != 0 || velocity.z != 0; }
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
  bool moving = false;     // hit one of the moving spheres or boxes
  // What was hit: -1 the static world (planes, shells, static boxes), else
  // the object's index among the spheres followed by the boxes.
  int object = -1;
  Vec3 velocity;  // of the surface hit, world axes (zero for the static world)
};

// The street a simulated drive goes down (see Scene::street).
struct StreetOptions {
  // The sensor's speed along the street (m/s): the objects that keep pace
  // with it (the car ahead, the lorry alongside) are placed by it.
  double ego_speed = 10;
  // A lorry instead of the van alongside, a little faster than the sensor,
  // filling about 40 % of the view.
  bool lorry_alongside = false;
};

class Scene {
 public:
  std::vector<Plane> planes;
  std::vector<MovingSphere> spheres;
  std::vector<Shell> shells;
  std::vector<MovingBox> boxes;
  double max_range = 120;  // nothing is seen beyond

  // The nearest surface along the ray at time t, if any within max_range,
  // seen from the origin by a sensor at rest.
  std::optional<Hit> trace(double azimuth_rad, double elevation_rad, double t_seconds) const noexcept;
  // The nearest surface along the unit ray `direction` from `origin` (world
  // axes) at time t. radial_vel is the surface's own part, dot(direction,
  // velocity): the sensor's motion is the caller's to subtract. Shells are
  // centred on the world origin; a rippled one is exact from there only.
  std::optional<Hit> trace_ray(const Vec3& origin, const Vec3& direction, double t_seconds) const noexcept;

  // The distance from a world point to the nearest surface of the static
  // world (planes, shells, boxes at rest), for scoring maps built from
  // the scene's points.
  double static_distance(const Vec3& point) const noexcept;

  // The number of moving objects (Hit::object runs below it).
  int object_count() const noexcept { return static_cast<int>(spheres.size() + boxes.size()); }
  // An object's velocity, world axes (-1: the static world, zero).
  Vec3 object_velocity(int object) const noexcept;

  // A corridor: ground 1.5 m below the sensor, walls 8 m to either side, an
  // end wall 45 m ahead, and three spheres moving towards, away from and
  // across the sensor.
  static Scene demo();

  // A street along x for a sensor driving down it at 1.5 m above the road:
  // the road, house fronts 9 m to either side with parked vans and posts
  // before them, and traffic: a car and a van coming the other way (objects
  // 0 and 1), a car ahead in the lane to the right and, close by in that
  // lane, a van (or the lorry) going the same way (2, 3), and a cyclist
  // crossing at right angles about 30 m ahead (4; Doppler-blind near the
  // middle of the view). About a third of the points are on moving objects,
  // about half with the lorry. Objects are boxes; none of them wraps.
  static Scene street(const StreetOptions& options = {});

  // The scenes the tools offer by name: "corridor" (demo), "street" and
  // "street-lorry" (street with the lorry), for a sensor at `ego_speed`,
  // and "route", which drives itself (sim/route.h).
  static Result<Scene> named(std::string_view name, double ego_speed);
  static constexpr const char* kNames = "corridor, street, street-lorry, route";

  // Nothing but a shell (see Shell) with no range limit.
  static Scene shell(double range, double ripple = 0);
};

}  // namespace halvex::sim
