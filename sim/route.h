// The "route" scene: a drive of about a minute through a town that turns
// into a tunnel, for odometry and maps scored against the truth. The scene
// and the sensor's motion belong together: the route drives itself.
//
//   street  0 to 20 s: along +x from standstill, up to 10 m/s in 4 s, past
//           buildings with varied setbacks, recesses and depths, parked
//           cars, lamp posts, trees and traffic both ways, braking to 8 m/s
//           at the end
//   turn    about 5 s: a 90° left turn at 0.3 rad/s into a side street
//   tunnel  the rest: along +y into a straight tunnel with smooth walls and
//           ceiling and nothing else; the sensor speeds up to 10 m/s, brakes
//           to 4 m/s and speeds up again (a constant velocity is wrong
//           there); the tunnel's far end stays out of reach for the whole
//           drive
//
// Boxes are axis-aligned; the road is the plane 1.5 m below the sensor.
#pragma once

#include <optional>
#include <string_view>

#include "sim/scene.h"
#include "sim/sensor_motion.h"

namespace halvex::sim {

SensorMotion route_motion();
Scene route_scene();

// The motion a named scene drives by itself: the route's for "route", none
// for the others (their sensor moves as it is told).
std::optional<SensorMotion> own_motion(std::string_view scene_name);

}  // namespace halvex::sim
