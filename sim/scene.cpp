// Ray tracing of the simulators' planes, moving spheres and boxes, and shells.
#include "sim/scene.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "sim/route.h"

namespace halvex::sim {

namespace {

Vec3 add_scaled(const Vec3& a, const Vec3& b, double s) noexcept {
  return {a.x + b.x * s, a.y + b.y * s, a.z + b.z * s};
}

Vec3 wrapped_centre(const Vec3& centre, const Vec3& velocity, double period, double t_seconds) noexcept {
  const double phase = period > 0 ? std::fmod(t_seconds, period) : t_seconds;
  return add_scaled(centre, velocity, phase < 0 ? phase + period : phase);
}

// Distance along the ray to where it enters the box, if it does ahead of
// the origin (slab method; an origin inside the box sees nothing of it).
std::optional<double> enter_box(const Vec3& origin, const Vec3& dir, const Vec3& centre, const Vec3& half) noexcept {
  double near = -std::numeric_limits<double>::infinity();
  double far = std::numeric_limits<double>::infinity();
  const double o[3] = {origin.x - centre.x, origin.y - centre.y, origin.z - centre.z};
  const double d[3] = {dir.x, dir.y, dir.z};
  const double h[3] = {half.x, half.y, half.z};
  for (int axis = 0; axis < 3; ++axis) {
    if (std::abs(d[axis]) < 1e-12) {
      if (std::abs(o[axis]) > h[axis]) return std::nullopt;
      continue;
    }
    double t1 = (-h[axis] - o[axis]) / d[axis];
    double t2 = (h[axis] - o[axis]) / d[axis];
    if (t1 > t2) std::swap(t1, t2);
    near = std::max(near, t1);
    far = std::min(far, t2);
  }
  if (near > far || near <= 0) return std::nullopt;
  return near;
}

}  // namespace

double norm(const Vec3& a) noexcept { return std::sqrt(dot(a, a)); }

Vec3 MovingSphere::centre_at(double t_seconds) const noexcept {
  return wrapped_centre(centre, velocity, period, t_seconds);
}

Vec3 MovingBox::centre_at(double t_seconds) const noexcept {
  return wrapped_centre(centre, velocity, period, t_seconds);
}

double Shell::range_at(double azimuth_rad) const noexcept {
  return ripple == 0 ? range : range * (1 + ripple * std::sin(ripple_cycles * azimuth_rad));
}

Vec3 ray_direction(double azimuth_rad, double elevation_rad) noexcept {
  const double ce = std::cos(elevation_rad);
  return {ce * std::cos(azimuth_rad), ce * std::sin(azimuth_rad), std::sin(elevation_rad)};
}

namespace {

// The one tracer behind Scene::trace and Scene::trace_ray. Shells are looked
// up by the ray's azimuth, given exactly when the caller knows it.
std::optional<Hit> trace_scene(const Scene& scene, const Vec3& origin, const Vec3& dir, double azimuth_rad,
                               double t_seconds) noexcept {
  std::optional<Hit> best;
  auto consider = [&](double range, const Vec3& velocity, float reflectivity, int object) {
    if (range <= 0 || range > scene.max_range) return;
    if (best && range >= best->range) return;
    // The Doppler of a point on a rigid translating body is the projection
    // of the body's velocity on the ray.
    best = Hit{range, object < 0 ? 0.0 : dot(dir, velocity), reflectivity, object >= 0, object, velocity};
  };
  for (const Plane& p : scene.planes) {
    const double denom = dot(p.normal, dir);
    if (std::abs(denom) < 1e-9) continue;
    consider((p.offset - dot(p.normal, origin)) / denom, Vec3{}, p.reflectivity, -1);
  }
  const bool at_origin = origin.x == 0 && origin.y == 0 && origin.z == 0;
  for (const Shell& s : scene.shells) {
    if (at_origin) {
      consider(s.range_at(azimuth_rad), Vec3{}, s.reflectivity, -1);
      continue;
    }
    // |origin + r dir| = R, the far root: the sensor is inside the shell.
    const double radius = s.range_at(azimuth_rad);
    const double b = dot(dir, origin);
    const double disc = b * b - (dot(origin, origin) - radius * radius);
    if (disc >= 0) consider(-b + std::sqrt(disc), Vec3{}, s.reflectivity, -1);
  }
  int object = 0;
  for (const MovingSphere& s : scene.spheres) {
    const Vec3 centre = s.centre_at(t_seconds) - origin;
    // |t*dir - c|^2 = r^2  ->  t^2 - 2 t (dir.c) + |c|^2 - r^2 = 0
    const double b = dot(dir, centre);
    const double disc = b * b - (dot(centre, centre) - s.radius * s.radius);
    if (disc >= 0) {
      const double range = b - std::sqrt(disc);
      if (range > 0) consider(range, s.velocity, s.reflectivity, object);
    }
    ++object;
  }
  for (const MovingBox& box : scene.boxes) {
    if (const std::optional<double> range = enter_box(origin, dir, box.centre_at(t_seconds), box.half_size)) {
      consider(*range, box.velocity, box.reflectivity, box.moving() ? object : -1);
    }
    ++object;
  }
  return best;
}

}  // namespace

std::optional<Hit> Scene::trace(double azimuth_rad, double elevation_rad, double t_seconds) const noexcept {
  return trace_scene(*this, Vec3{}, ray_direction(azimuth_rad, elevation_rad), azimuth_rad, t_seconds);
}

std::optional<Hit> Scene::trace_ray(const Vec3& origin, const Vec3& direction, double t_seconds) const noexcept {
  return trace_scene(*this, origin, direction, std::atan2(direction.y, direction.x), t_seconds);
}

double Scene::static_distance(const Vec3& p) const noexcept {
  double best = std::numeric_limits<double>::infinity();
  for (const Plane& plane : planes) best = std::min(best, std::abs(dot(plane.normal, p) - plane.offset));
  for (const Shell& shell : shells) best = std::min(best, std::abs(norm(p) - shell.range_at(std::atan2(p.y, p.x))));
  for (const MovingBox& box : boxes) {
    if (box.moving()) continue;
    // Per axis, how far beyond the box's faces the point is (negative inside).
    const Vec3 q{std::abs(p.x - box.centre.x) - box.half_size.x, std::abs(p.y - box.centre.y) - box.half_size.y,
                 std::abs(p.z - box.centre.z) - box.half_size.z};
    const double inside = std::max({q.x, q.y, q.z});
    const double outside = norm({std::max(q.x, 0.0), std::max(q.y, 0.0), std::max(q.z, 0.0)});
    best = std::min(best, inside > 0 ? outside : -inside);
  }
  return best;
}

Vec3 Scene::object_velocity(int object) const noexcept {
  if (object < 0) return {};
  const auto index = static_cast<std::size_t>(object);
  if (index < spheres.size()) return spheres[index].velocity;
  if (index - spheres.size() < boxes.size()) return boxes[index - spheres.size()].velocity;
  return {};
}

Scene Scene::demo() {
  Scene scene;
  scene.planes.push_back(Plane{{0, 0, -1}, 1.5, 0.3f});                          // ground, z = -1.5
  scene.planes.push_back(Plane{{0, 1, 0}, 8.0, 0.6f});                           // left wall, y = 8
  scene.planes.push_back(Plane{{0, -1, 0}, 8.0, 0.6f});                          // right wall, y = -8
  scene.planes.push_back(Plane{{1, 0, 0}, 45.0, 0.7f});                          // end wall, x = 45
  scene.spheres.push_back(MovingSphere{{30, 2, 0}, {-3, 0, 0}, 1.2, 0.9f});      // approaching
  scene.spheres.push_back(MovingSphere{{15, -3, -0.5}, {2, 0, 0}, 1.0, 0.8f});   // receding
  scene.spheres.push_back(MovingSphere{{22, -5, 0.5}, {0, 1.5, 0}, 1.0, 0.8f});  // crossing
  return scene;
}

Scene Scene::street(const StreetOptions& options) {
  constexpr double kRoad = -1.5;  // the road's height below the sensor
  const double pace = options.ego_speed;
  // Boxes standing on the road: centre (x, y), half sizes, velocity along x
  // and y; the centre's height follows from the half height.
  auto standing = [&](double x, double y, Vec3 half, double vx, double vy, float reflectivity) {
    return MovingBox{{x, y, kRoad + half.z}, half, {vx, vy, 0}, reflectivity, 0};
  };
  const Vec3 car{2.2, 0.9, 0.75};
  Scene scene;
  // Moving objects first, in a fixed order.
  scene.boxes.push_back(standing(45, 3.5, car, -12, 0, 0.8f));                   // 0: oncoming
  scene.boxes.push_back(standing(100, 3.5, Vec3{3.5, 1.1, 1.4}, -10, 0, 0.8f));  // 1: oncoming van
  scene.boxes.push_back(standing(30, -3.3, car, pace + 1, 0, 0.8f));             // 2: ahead, same way
  if (options.lorry_alongside) {
    // 3: a lorry in the lane to the right, just overtaking.
    scene.boxes.push_back(MovingBox{{9, -2.75, kRoad + 0.3 + 1.8}, {7, 1.25, 1.8}, {pace + 0.3, 0, 0}, 0.7f, 0});
  } else {
    scene.boxes.push_back(standing(9, -3.3, Vec3{3, 1.1, 1.3}, pace + 0.5, 0, 0.7f));  // 3: a van alongside
  }
  // 4: a cyclist crossing at right angles from the right, straight ahead of
  // the sensor, about 30 m away, after 1 s at the default pace.
  scene.boxes.push_back(standing(30 + pace, -3.5, Vec3{1.0, 0.3, 1.0}, 0, 3.5, 0.7f));
  // The static street: parked vans and posts in front of the houses.
  for (int i = 0; i < 12; ++i) {
    const double x = 12 + 30.0 * i;
    scene.boxes.push_back(standing(x, i % 2 == 0 ? -6.5 : 6.5, Vec3{2.6, 1.0, 1.1}, 0, 0, 0.6f));
  }
  for (int i = 0; i < 40; ++i) {
    scene.boxes.push_back(standing(5 + 10.0 * i, i % 2 == 0 ? 7.8 : -7.8, Vec3{0.1, 0.1, 1.5}, 0, 0, 0.5f));
  }
  scene.planes.push_back(Plane{{0, 0, -1}, -kRoad, 0.3f});  // the road
  scene.planes.push_back(Plane{{0, 1, 0}, 9.0, 0.6f});      // house fronts on the left
  scene.planes.push_back(Plane{{0, -1, 0}, 9.0, 0.6f});     // and on the right
  return scene;
}

Result<Scene> Scene::named(std::string_view name, double ego_speed) {
  if (name == "corridor") return demo();
  if (name == "street") return street({ego_speed, false});
  if (name == "street-lorry") return street({ego_speed, true});
  if (name == "route") return route_scene();
  return Error(fmt::format("unknown scene \"{}\" (known: {})", name, kNames));
}

Scene Scene::shell(double range, double ripple) {
  Scene scene;
  scene.shells.push_back(Shell{range, ripple});
  scene.max_range = std::numeric_limits<double>::infinity();
  return scene;
}

}  // namespace halvex::sim
