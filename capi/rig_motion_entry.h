// The rig motion estimate shared by halvex_motion_estimate_poses and
// halvex_motion_estimate_rig: the poses' count and the frames' count are
// checked against each other here, so that both report a mismatch alike
// and set the motion functions' last error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvex/motion.h"

namespace halvex::capi {

// `poses_name` names the poses' source in a null-argument failure ("poses", "rig").
std::int32_t estimate_rig_motion(const HalvexPose* poses, std::size_t pose_count, const char* poses_name,
                                 const HalvexRigFrame* const* frames, std::size_t frame_count,
                                 const HalvexRigMotionOptions* options, HalvexRigMotion* motion) noexcept;

}  // namespace halvex::capi
