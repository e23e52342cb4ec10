// Ray tracing of the simulators' planes, moving spheres and shells.
#include "sim/scene.h"

#include <cmath>
#include <limits>

namespace halvex::sim {

namespace {

double dot(const Vec3& a, const Vec3& b) noexcept { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 add_scaled(const Vec3& a, const Vec3& b, double s) noexcept {
  return {a.x + b.x * s, a.y + b.y * s, a.z + b.z * s};
}

}  // namespace

Vec3 MovingSphere::centre_at(double t_seconds) const noexcept {
  const double phase = period > 0 ? std::fmod(t_seconds, period) : t_seconds;
  return add_scaled(centre, velocity, phase < 0 ? phase + period : phase);
}

double Shell::range_at(double azimuth_rad) const noexcept {
  return ripple == 0 ? range : range * (1 + ripple * std::sin(ripple_cycles * azimuth_rad));
}

Vec3 ray_direction(double azimuth_rad, double elevation_rad) noexcept {
  const double ce = std::cos(elevation_rad);
  return {ce * std::cos(azimuth_rad), ce * std::sin(azimuth_rad), std::sin(elevation_rad)};
}

std::optional<Hit> Scene::trace(double azimuth_rad, double elevation_rad, double t_seconds) const noexcept {
  const Vec3 dir = ray_direction(azimuth_rad, elevation_rad);
  std::optional<Hit> best;
  auto consider = [&](double range, double radial_vel, float reflectivity, bool moving) {
    if (range <= 0 || range > max_range) return;
    if (!best || range < best->range) best = Hit{range, radial_vel, reflectivity, moving};
  };
  for (const Plane& p : planes) {
    const double denom = dot(p.normal, dir);
    if (std::abs(denom) < 1e-9) continue;
    consider(p.offset / denom, 0.0, p.reflectivity, false);
  }
  for (const Shell& s : shells) consider(s.range_at(azimuth_rad), 0.0, s.reflectivity, false);
  for (const MovingSphere& s : spheres) {
    const Vec3 centre = s.centre_at(t_seconds);
    // |t*dir - c|^2 = r^2  ->  t^2 - 2 t (dir.c) + |c|^2 - r^2 = 0
    const double b = dot(dir, centre);
    const double disc = b * b - (dot(centre, centre) - s.radius * s.radius);
    if (disc < 0) continue;
    const double range = b - std::sqrt(disc);
    if (range <= 0) continue;
    // The Doppler of a point on a rigid translating body is the projection
    // of the body's velocity on the ray.
    consider(range, dot(dir, s.velocity), s.reflectivity, true);
  }
  return best;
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

Scene Scene::shell(double range, double ripple) {
  Scene scene;
  scene.shells.push_back(Shell{range, ripple});
  scene.max_range = std::numeric_limits<double>::infinity();
  return scene;
}

}  // namespace halvex::sim
