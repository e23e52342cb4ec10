// The values that flow between the sensor pipeline's stages: blocks of eight
// points, notices of lost blocks, and frame ends.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "frame/point.h"

namespace halvex::peltra {

// The result of one up-ramp/down-ramp pair; index = receive channel.
struct PointBlock {
  std::array<Point, 8> points{};
  std::uint64_t timestamp_seconds = 0;
  std::uint32_t timestamp_nanoseconds = 0;
  std::uint16_t ramp_count = 0;
  std::uint8_t mirror_dir = 0;
};

struct RampsDropped {
  std::uint16_t count = 0;
};

struct EndOfFrame {
  std::uint32_t frame_index = 0;
};

using PipelineMessage = std::variant<PointBlock, RampsDropped, EndOfFrame>;

// A stage's output: up to four messages inline, more spill to the heap
// (only flushes at a frame end produce that many). Clearing keeps capacity,
// so a stage that reuses one list allocates nothing in steady state.
class MessageList {
 public:
  static constexpr std::size_t kInline = 4;

  void push_back(const PipelineMessage& m) {
    if (size_ < kInline) {
      inline_[size_] = m;
    } else {
      overflow_.push_back(m);
    }
    ++size_;
  }
  // Appends a copy of `value` (one of the message kinds) built in place,
  // and returns it for the stage to finish.
  template <typename T>
  T& emplace_back(const T& value) {
    T* added;
    if (size_ < kInline) {
      added = &inline_[size_].template emplace<T>(value);
    } else {
      added = &std::get<T>(overflow_.emplace_back(std::in_place_type<T>, value));
    }
    ++size_;
    return *added;
  }
  void clear() noexcept {
    size_ = 0;
    overflow_.clear();
  }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const PipelineMessage& operator[](std::size_t i) const {
    assert(i < size_);
    return i < kInline ? inline_[i] : overflow_[i - kInline];
  }
  PipelineMessage& operator[](std::size_t i) {
    assert(i < size_);
    return i < kInline ? inline_[i] : overflow_[i - kInline];
  }

  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < size_; ++i) f((*this)[i]);
  }

 private:
  std::array<PipelineMessage, kInline> inline_{};
  std::vector<PipelineMessage> overflow_;
  std::size_t size_ = 0;
};

}  // namespace halvex::peltra
