// The route scene, built around the route's own geometry: the turn ends
// where the side street and the tunnel are laid out.
#include "sim/route.h"

#include <array>
#include <cmath>
#include <numbers>

namespace halvex::sim {

namespace {

constexpr double kRoad = -1.5;          // the road's height below the sensor
constexpr double kTurnRate = 0.3;       // rad/s
constexpr double kTunnelHalfWidth = 5;  // metres from the centre line to a wall
constexpr double kTunnelCeiling = 3.5;  // above the sensor
constexpr double kTunnelLength = 700;   // well beyond the drive plus the sensor's reach
constexpr double kDriveSeconds = 60;
constexpr double kSideStreetHalfWidth = 9;

MotionSegment segment(double seconds, double acceleration, double yaw_rate, const char* section) {
  return MotionSegment{seconds, {acceleration, 0, 0}, yaw_rate, section};
}

// A box by its extent: [x0, x1] x [y0, y1] x [z0, z1].
MovingBox box(double x0, double x1, double y0, double y1, double z0, double z1, float reflectivity) {
  return MovingBox{{(x0 + x1) / 2, (y0 + y1) / 2, (z0 + z1) / 2},
                   {(x1 - x0) / 2, (y1 - y0) / 2, (z1 - z0) / 2},
                   {},
                   reflectivity,
                   0};
}

// A box standing on the road up to z1.
MovingBox block(double x0, double x1, double y0, double y1, double z1, float reflectivity) {
  return box(x0, x1, y0, y1, kRoad, z1, reflectivity);
}

// Boxes standing on the road: centre (x, y), half sizes, velocity along x.
MovingBox standing(double x, double y, Vec3 half, double vx, float reflectivity) {
  return MovingBox{{x, y, kRoad + half.z}, half, {vx, 0, 0}, reflectivity, 0};
}

// One side of a street, laid out along x (the main street) or along y (the
// side street): `line` is where the kerbside lot begins across the street,
// `outward` (+1 or -1) the side away from the road. Scan matching needs
// structure that differs from frame to frame, not one flat wall at a fixed
// distance that zero motion matches exactly, so fronts are set back by
// different amounts, some have a recess, depths and heights vary, and posts,
// trees and parked cars stand at irregular spacings along the kerb.
struct StreetSide {
  bool along_x;
  double line;
  double outward;

  // A box by its extent along the street [a0, a1] and across it, measured
  // outward from `line` [c0, c1].
  MovingBox at(double a0, double a1, double c0, double c1, double z0, double z1, float reflectivity) const {
    const double u = line + outward * c0, v = line + outward * c1;
    const double lo = std::min(u, v), hi = std::max(u, v);
    return along_x ? box(a0, a1, lo, hi, z0, z1, reflectivity) : box(lo, hi, a0, a1, z0, z1, reflectivity);
  }
};

// Buildings between a0 and a1 along the street; `variant` shifts the
// patterns so that the two sides of a street differ.
void buildings(Scene& scene, const StreetSide& side, double a0, double a1, std::size_t variant) {
  constexpr std::array<double, 7> lengths{24, 16, 30, 20, 12, 26, 18};
  constexpr std::array<double, 5> gaps{5, 8, 4, 10, 6};
  constexpr std::array<double, 6> heights{9, 14, 7, 18, 11, 8};
  constexpr std::array<double, 7> setbacks{0.5, 2.0, 1.0, 3.0, 1.5, 0.8, 2.5};
  constexpr std::array<double, 6> depths{12, 8, 15, 10, 14, 9};
  constexpr std::array<double, 4> recesses{0, 1.5, 0.7, 2.0};
  double a = a0;
  for (std::size_t k = 0; a < a1; ++k) {
    const std::size_t i = k + variant;
    const double end = std::min(a + lengths[i % lengths.size()], a1);
    const double front = setbacks[i % setbacks.size()];
    const double back = front + depths[i % depths.size()];
    const double top = kRoad + heights[i % heights.size()];
    const float reflectivity = 0.5f + 0.05f * static_cast<float>(i % 4);
    const double recess = recesses[i % recesses.size()];
    if (recess > 0 && end - a >= 16) {
      // An entrance set back in the middle third.
      const double third = (end - a) / 3;
      scene.boxes.push_back(side.at(a, a + third, front, back, kRoad, top, reflectivity));
      scene.boxes.push_back(side.at(a + third, end - third, front + recess, back, kRoad, top, reflectivity));
      scene.boxes.push_back(side.at(end - third, end, front, back, kRoad, top - 2, reflectivity));
    } else {
      scene.boxes.push_back(side.at(a, end, front, back, kRoad, top, reflectivity));
    }
    a = end + gaps[i % gaps.size()];
  }
}

// Lamp posts and trees (a trunk under a crown) by turns along the kerb,
// 1.2 m inside `line`, every 10 to 15 m.
void kerb(Scene& scene, const StreetSide& side, double a0, double a1, std::size_t variant) {
  constexpr std::array<double, 6> spacings{11, 14, 10, 13, 12, 15};
  double a = a0;
  for (std::size_t k = 0; a < a1; ++k) {
    const std::size_t i = k + variant;
    if (i % 2 == 0) {
      scene.boxes.push_back(side.at(a - 0.1, a + 0.1, -1.3, -1.1, kRoad, kRoad + 6, 0.5f));  // a lamp post
    } else {
      scene.boxes.push_back(side.at(a - 0.2, a + 0.2, -1.4, -1.0, kRoad, kRoad + 2.6, 0.35f));       // a trunk
      scene.boxes.push_back(side.at(a - 1.6, a + 1.6, -2.8, 0.4, kRoad + 2.6, kRoad + 5.5, 0.25f));  // its crown
    }
    a += spacings[i % spacings.size()];
  }
}

// Parked cars and vans at the kerb, 2.5 m inside `line`, with irregular gaps.
void parked(Scene& scene, const StreetSide& side, double a0, double a1, std::size_t variant) {
  constexpr std::array<double, 7> spacings{9, 22, 7, 31, 14, 8, 19};
  constexpr std::array<Vec3, 3> sizes{Vec3{2.3, 0.9, 0.75}, Vec3{2.6, 1.0, 1.1}, Vec3{2.0, 0.85, 0.7}};
  double a = a0;
  for (std::size_t k = 0; a < a1; ++k) {
    const std::size_t i = k + variant;
    const Vec3 half = sizes[i % sizes.size()];
    scene.boxes.push_back(
        side.at(a - half.x, a + half.x, -2.5 - half.y, -2.5 + half.y, kRoad, kRoad + 2 * half.z, 0.6f));
    a += spacings[i % spacings.size()];
  }
}

}  // namespace

SensorMotion route_motion() {
  SensorMotion motion;  // at rest at the start, as a recording usually begins
  const double turn = std::numbers::pi / 2 / kTurnRate;
  motion.route = {
      segment(4, 2.5, 0, "street"),  // to 10 m/s
      segment(14, 0, 0, "street"),
      segment(2, -1, 0, "street"),  // to 8 m/s for the turn
      segment(turn, 0, kTurnRate, "turn"),
      segment(3, 2.0 / 3, 0, "tunnel"),  // back to 10 m/s
      segment(38 - (20 + turn + 3), 0, 0, "tunnel"),
      segment(3, -2, 0, "tunnel"),  // brake to 4 m/s
      segment(3, 0, 0, "tunnel"),
      segment(3, 2, 0, "tunnel"),  // and up to 10 m/s again
      segment(kDriveSeconds - 47, 0, 0, "tunnel"),
  };
  return motion;
}

Scene route_scene() {
  const SensorMotion motion = route_motion();
  double turn_end = 0;
  for (const MotionSegment& s : motion.route) {
    turn_end += s.duration_s;
    if (s.section == "turn") break;
  }
  // The side street's and the tunnel's centre line, and the tunnel's mouth.
  const SensorPose after_turn = pose_at(motion, turn_end);
  const double xc = after_turn.position.x;
  const double mouth = after_turn.position.y + 1;
  const double west = xc - kSideStreetHalfWidth;
  const double east = xc + kSideStreetHalfWidth;

  Scene scene;
  scene.planes.push_back(Plane{{0, 0, -1}, -kRoad, 0.3f});  // the road
  // Traffic first: oncoming cars in the left lane, meeting the sensor from
  // about 4 s on and all clear of the junction while it turns; in the right
  // lane a car ahead and a van overtaking at about 10 s, neither catching the
  // other on the route, and by the kerb a cyclist overtaken at about 14 s.
  const Vec3 car{2.2, 0.9, 0.75};
  for (const double x : {70.0, 150.0, 230.0, 320.0, 400.0}) scene.boxes.push_back(standing(x, 3.5, car, -12, 0.8f));
  scene.boxes.push_back(standing(60, -3.3, car, 11, 0.8f));
  scene.boxes.push_back(standing(-50, -3.3, Vec3{3, 1.1, 1.3}, 13, 0.7f));
  scene.boxes.push_back(standing(50, -4.9, Vec3{0.9, 0.3, 0.8}, 5, 0.6f));
  // The street: the left side ends at the side street and goes on past it,
  // the right side goes on past the junction.
  const StreetSide left{true, kSideStreetHalfWidth, 1}, right{true, -kSideStreetHalfWidth, -1};
  buildings(scene, left, -40, west - 18, 0);
  buildings(scene, left, east + 20, east + 90, 2);
  buildings(scene, right, -40, east + 90, 4);
  kerb(scene, left, -35, west - 20, 0);
  kerb(scene, left, east + 22, east + 85, 1);
  kerb(scene, right, -30, east + 85, 1);
  parked(scene, left, -20, west - 22, 1);
  parked(scene, right, -12, east + 80, 4);
  // The side street up to the tunnel's hills: its corner lots and kerbs.
  const StreetSide side_west{false, west, -1}, side_east{false, east, 1};
  buildings(scene, side_west, kSideStreetHalfWidth, mouth - 4, 3);
  buildings(scene, side_east, kSideStreetHalfWidth, mouth - 4, 5);
  // The tunnel: two hills with the tunnel between them, and its ceiling.
  const double far = mouth + kTunnelLength;
  const double top = kTunnelCeiling + 6;
  scene.boxes.push_back(block(xc - 60, xc - kTunnelHalfWidth, mouth, far, top, 0.5f));
  scene.boxes.push_back(block(xc + kTunnelHalfWidth, xc + 60, mouth, far, top, 0.5f));
  MovingBox ceiling = block(xc - kTunnelHalfWidth, xc + kTunnelHalfWidth, mouth, far, top, 0.5f);
  ceiling.centre.z = (kTunnelCeiling + top) / 2;
  ceiling.half_size.z = (top - kTunnelCeiling) / 2;
  scene.boxes.push_back(ceiling);
  return scene;
}

std::optional<SensorMotion> own_motion(std::string_view scene_name) {
  if (scene_name == "route") return route_motion();
  return std::nullopt;
}

}  // namespace halvex::sim
