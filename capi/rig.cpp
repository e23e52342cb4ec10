// C entry points of the rig: loading, the sensors' names, poses and
// configurations. No exception crosses this boundary; a failed load is
// logged and kept as the thread's last error.
#include "halvex/rig.h"

#include <array>
#include <string>

#include "capi/entry_point.h"
#include "capi/peltra_config_handle.h"
#include "capi/rig_handle.h"
#include "capi/rig_motion_entry.h"
#include "log/log.h"
#include "motion/rig_motion.h"
#include "rig/rig_file.h"

// Guarantees that the fixed poses array in halvex_motion_estimate_rig can hold a pose for every
// sensor a rig can have.
static_assert(halvex::rig::kMaxRigSensors <= halvex::motion::kMaxRigMotionSensors);

namespace {

constexpr const char* kLogTarget = "halvex::cbind::rig";

// Owns the text that last_error points at. Both are thread_local, so each thread sees only its own
// last load error.
thread_local std::string last_error_text;
thread_local const char* last_error = "";

// Copying the text can throw. A failure falls back to a string literal, so last_error points at
// either this thread's stored text or a literal.
void remember(const std::string& text) noexcept {
  try {
    last_error_text = text;
    last_error = last_error_text.c_str();
  } catch (...) {
    last_error = "out of memory";
  }
}

const halvex::rig::RigSensor* sensor_at(const HalvexRig* rig, std::size_t index) noexcept {
  // An index equal to the sensor count is already out of range.
  if (rig == nullptr || index >= rig->value.size()) return nullptr;
  return &rig->value.sensors()[index];
}

}  // namespace

extern "C" {

HalvexRig* halvex_rig_load(const char* path) {
  return halvex::capi::fenced_logged({kLogTarget, "halvex_rig_load failed"}, nullptr, [&]() -> HalvexRig* {
    // Set before any step that can throw, so a caught exception leaves this text as the error
    // while fenced_logged returns null.
    remember("out of memory or an unexpected failure");  // what stays if the body throws
    const auto path_text = halvex::capi::text_copy(path);
    if (!path_text) {
      remember(path == nullptr ? "null path pointer" : "path contains invalid UTF-8");
      HLOG_ERROR(kLogTarget, "halvex_rig_load: {}", last_error);
      return nullptr;
    }
    auto loaded = halvex::rig::Rig::load(*path_text);
    if (!loaded.ok()) {
      remember(loaded.error().chain());
      HLOG_ERROR(kLogTarget, "halvex_rig_load failed: {}", last_error);
      return nullptr;
    }
    // A successful load clears the error to the empty string.
    remember("");
    return new HalvexRig{std::move(loaded).value()};
  });
}

void halvex_rig_free(HalvexRig* rig) { delete rig; }

size_t halvex_rig_sensor_count(const HalvexRig* rig) { return rig == nullptr ? 0 : rig->value.size(); }

const char* halvex_rig_sensor_name(const HalvexRig* rig, size_t index) {
  const auto* sensor = sensor_at(rig, index);
  // The name stays owned by the rig and is valid only until halvex_rig_free.
  return sensor == nullptr ? nullptr : sensor->name.c_str();
}

bool halvex_rig_sensor_pose(const HalvexRig* rig, size_t index, HalvexPose* pose) {
  const auto* sensor = sensor_at(rig, index);
  if (sensor == nullptr || pose == nullptr) return false;
  // The rotation matrix is derived from the pose's stored rotation. The output gets 3 translation
  // values, 4 quaternion values and the 9 matrix entries.
  const halvex::motion::Matrix3 r = sensor->pose.rotation_matrix();
  for (std::size_t i = 0; i < 3; ++i) pose->translation[i] = sensor->pose.translation[i];
  for (std::size_t i = 0; i < 4; ++i) pose->quaternion[i] = sensor->pose.rotation[i];
  for (std::size_t i = 0; i < 9; ++i) pose->rotation[i] = r[i];
  return true;
}

PeltraConfig* halvex_rig_sensor_config(const HalvexRig* rig, size_t index) {
  const auto* sensor = sensor_at(rig, index);
  if (sensor == nullptr) return nullptr;
  return halvex::capi::fenced_logged({kLogTarget, "halvex_rig_sensor_config"}, nullptr,
                                     [&] { return new ::PeltraConfig{sensor->config}; });
}

int32_t halvex_motion_estimate_rig(const HalvexRig* rig, const HalvexRigFrame* const* frames, size_t count,
                                   const HalvexRigMotionOptions* options, HalvexRigMotion* motion) {
  // Zero-initialized, and filled for at most kMaxRigMotionSensors sensors.
  std::array<HalvexPose, halvex::motion::kMaxRigMotionSensors> poses{};
  const std::size_t sensors = rig == nullptr ? 0 : rig->value.size();
  for (std::size_t i = 0; i < sensors && i < poses.size(); ++i) halvex_rig_sensor_pose(rig, i, &poses[i]);
  // A null rig passes null poses with a count of 0. estimate_rig_motion then reports the failure
  // under the name "rig", as its poses_name comment describes.
  return halvex::capi::estimate_rig_motion(rig == nullptr ? nullptr : poses.data(), sensors, "rig", frames, count,
                                           options, motion);
}

// Empty after a successful load, or if this thread has not loaded a rig.
const char* halvex_rig_last_error(void) { return last_error; }

}  // extern "C"
