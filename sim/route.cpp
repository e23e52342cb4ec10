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
MovingBox block(double x0, double x1, double y0, double y1, double z1, float reflectivity) {
  return MovingBox{{(x0 + x1) / 2, (y0 + y1) / 2, (kRoad + z1) / 2},
                   {(x1 - x0) / 2, (y1 - y0) / 2, (z1 - kRoad) / 2},
                   {},
                   reflectivity,
                   0};
}

// Boxes standing on the road: centre (x, y), half sizes, velocity along x.
MovingBox standing(double x, double y, Vec3 half, double vx, float reflectivity) {
  return MovingBox{{x, y, kRoad + half.z}, half, {vx, 0, 0}, reflectivity, 0};
}

// A row of buildings between x0 and x1 whose fronts are at y = front, deep
// towards the side `outward` (+1 or -1): lengths, gaps and heights vary so
// that no stretch of the street looks like another.
void buildings(Scene& scene, double x0, double x1, double front, double outward) {
  constexpr std::array<double, 7> lengths{24, 16, 30, 20, 12, 26, 18};
  constexpr std::array<double, 5> gaps{5, 8, 4, 10, 6};
  constexpr std::array<double, 6> heights{9, 14, 7, 18, 11, 8};
  const double back = front + outward * 12;
  double x = x0;
  for (std::size_t i = 0; x < x1; ++i) {
    const double end = std::min(x + lengths[i % lengths.size()], x1);
    scene.boxes.push_back(block(x, end, std::min(front, back), std::max(front, back),
                                kRoad + heights[(i + (outward > 0 ? 0 : 3)) % heights.size()],
                                0.5f + 0.05f * static_cast<float>(i % 4)));
    x = end + gaps[i % gaps.size()];
  }
}

}  // namespace

SensorMotion route_motion() {
  SensorMotion motion;
  motion.velocity = {10, 0, 0};
  const double turn = std::numbers::pi / 2 / kTurnRate;
  motion.route = {
      segment(18, 0, 0, "street"),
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
  // Traffic first: oncoming cars in the left lane, meeting the sensor at
  // 3 to 18 s and all clear of the junction while it turns; cars going the
  // same way in the right lane, one ahead, one overtaking at about 8 s, one
  // overtaken at the junction.
  const Vec3 car{2.2, 0.9, 0.75};
  for (const double x : {70.0, 150.0, 230.0, 320.0, 400.0}) scene.boxes.push_back(standing(x, 3.5, car, -12, 0.8f));
  scene.boxes.push_back(standing(30, -3.3, car, 11, 0.8f));
  scene.boxes.push_back(standing(-25, -3.3, Vec3{3, 1.1, 1.3}, 13, 0.7f));
  scene.boxes.push_back(standing(60, -3.3, car, 8, 0.8f));
  // The street: buildings on both sides (the left row ends at the side
  // street, the right row goes on past the junction), parked cars and posts.
  buildings(scene, -20, west - 25, 9, 1);
  scene.boxes.push_back(block(west - 25, west, 9, mouth - 4, kRoad + 12, 0.6f));  // the corner
  buildings(scene, east + 35, east + 90, 9, 1);
  buildings(scene, -20, east + 90, -9, -1);
  scene.boxes.push_back(block(east, east + 30, 9, mouth - 4, kRoad + 10, 0.55f));  // the side street's east side
  for (int i = 0; i < 7; ++i) {
    scene.boxes.push_back(standing(12 + 30.0 * i, i % 2 == 0 ? -6.5 : 6.5, Vec3{2.6, 1.0, 1.1}, 0, 0.6f));
  }
  for (int i = 0; i < 20; ++i) {
    scene.boxes.push_back(standing(5 + 10.0 * i, i % 2 == 0 ? 7.8 : -7.8, Vec3{0.1, 0.1, 1.5}, 0, 0.5f));
  }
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
