// Placeholder until the estimate lands: every call fails cleanly.
#include "motion/motion.h"

namespace halvex::motion {

struct MotionWorkspace::Buffers {};

MotionWorkspace::MotionWorkspace() : buffers_(std::make_unique<Buffers>()) {}
MotionWorkspace::~MotionWorkspace() = default;
MotionWorkspace::MotionWorkspace(MotionWorkspace&&) noexcept = default;
MotionWorkspace& MotionWorkspace::operator=(MotionWorkspace&&) noexcept = default;

std::string_view to_string(Degeneracy) noexcept { return ""; }
Vector3 MotionEstimate::velocity_at(std::int64_t) const noexcept { return velocity; }
std::string describe_degeneracy(const MotionEstimate&) { return ""; }
Result<MotionEstimate> estimate_motion(const PointView&, std::int64_t, const EstimateOptions&, MotionWorkspace&) {
  return Error("not yet");
}
Result<MotionEstimate> estimate_motion(const PointView&, std::int64_t, const EstimateOptions&) {
  return Error("not yet");
}
Result<std::size_t> mark_moving(const PointView&, const MotionEstimate&, std::span<bool>, const MovingOptions&) {
  return Error("not yet");
}
double radial_residual(const PointView&, std::size_t, const MotionEstimate&) noexcept { return 0; }
Status deskew(const MutablePointView&, const MotionEstimate&, const DeskewOptions&) { return Error("not yet"); }

}  // namespace halvex::motion
