// Views on a frame's points where they already lie: the library's
// PointDataWrapper vectors, the C ABI's HalvexPoint arrays (the same layout)
// and records of other layouts (a NumPy structured array), described by a
// stride and the offsets of the fields the motion layer reads or moves.
// Nothing is copied; the caller keeps the points alive while a view is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "frame/wrappers.h"

namespace halvex::motion {

// Where a record keeps the fields of a point: the time since the frame time
// (int32 ns), the position (three float32, metres, sensor axes: x forward,
// y left, z up), the radial velocity (float32, m/s) and the drop reason
// (uint16, 1 = valid). Offsets are in bytes from the start of a record.
struct PointLayout {
  std::size_t stride = sizeof(PointDataWrapper);
  std::size_t time_offset = offsetof(PointDataWrapper, nanosecs_since_frame);
  std::size_t x_offset = offsetof(PointDataWrapper, x);
  std::size_t y_offset = offsetof(PointDataWrapper, y);
  std::size_t z_offset = offsetof(PointDataWrapper, z);
  std::size_t radial_velocity_offset = offsetof(PointDataWrapper, radial_vel);
  std::size_t drop_reason_offset = offsetof(PointDataWrapper, drop_reason);

  // True when every field lies inside a record of `stride` bytes.
  bool fits() const noexcept {
    return stride > 0 && time_offset + 4 <= stride && x_offset + 4 <= stride && y_offset + 4 <= stride &&
           z_offset + 4 <= stride && radial_velocity_offset + 4 <= stride && drop_reason_offset + 2 <= stride;
  }
  bool operator==(const PointLayout&) const = default;
};

// The layout of PointDataWrapper, which HalvexPoint shares.
inline constexpr PointLayout kPointDataLayout{};

// Read access to `count` records at `data` (any alignment).
class PointView {
 public:
  PointView() = default;
  PointView(const void* data, std::size_t count, const PointLayout& layout = kPointDataLayout) noexcept
      : data_(static_cast<const std::byte*>(data)), count_(count), layout_(layout) {}
  explicit PointView(std::span<const PointDataWrapper> points) noexcept : PointView(points.data(), points.size()) {}

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  const PointLayout& layout() const noexcept { return layout_; }

  std::int32_t time_ns(std::size_t i) const noexcept { return load<std::int32_t>(i, layout_.time_offset); }
  float x(std::size_t i) const noexcept { return load<float>(i, layout_.x_offset); }
  float y(std::size_t i) const noexcept { return load<float>(i, layout_.y_offset); }
  float z(std::size_t i) const noexcept { return load<float>(i, layout_.z_offset); }
  float radial_velocity(std::size_t i) const noexcept { return load<float>(i, layout_.radial_velocity_offset); }
  std::uint16_t drop_reason(std::size_t i) const noexcept { return load<std::uint16_t>(i, layout_.drop_reason_offset); }
  // The drop reason alone: a valid point may still carry non-finite fields,
  // which the estimate refuses (see estimate_motion).
  bool valid(std::size_t i) const noexcept { return drop_reason(i) == kDropReasonSuccess; }

  // The bytes of record i.
  const std::byte* record(std::size_t i) const noexcept { return data_ + i * layout_.stride; }

 private:
  template <typename T>
  T load(std::size_t i, std::size_t offset) const noexcept {
    T value;
    std::memcpy(&value, record(i) + offset, sizeof value);
    return value;
  }

  const std::byte* data_ = nullptr;
  std::size_t count_ = 0;
  PointLayout layout_{};
};

// The same with write access to the position, for deskewing in place.
class MutablePointView : public PointView {
 public:
  MutablePointView() = default;
  MutablePointView(void* data, std::size_t count, const PointLayout& layout = kPointDataLayout) noexcept
      : PointView(data, count, layout), mutable_data_(static_cast<std::byte*>(data)) {}
  explicit MutablePointView(std::span<PointDataWrapper> points) noexcept
      : MutablePointView(points.data(), points.size()) {}

  std::byte* mutable_record(std::size_t i) const noexcept { return mutable_data_ + i * layout().stride; }

  void set_position(std::size_t i, float x, float y, float z) const noexcept {
    std::byte* r = mutable_record(i);
    std::memcpy(r + layout().x_offset, &x, sizeof x);
    std::memcpy(r + layout().y_offset, &y, sizeof y);
    std::memcpy(r + layout().z_offset, &z, sizeof z);
  }

 private:
  std::byte* mutable_data_ = nullptr;
};

}  // namespace halvex::motion
