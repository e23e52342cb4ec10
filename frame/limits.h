// Bounds on what one frame may hold, shared by every layer that builds or
// decodes frames (clients, recordings, the C and Python front doors), so
// that no input from a file or a peer can make a frame grow beyond them.
#pragma once

#include <cstddef>

namespace halvex {

// Points a frame may hold. Sensors send tens of thousands per frame; the
// bound keeps a peer that never ends a frame, or a message that declares
// millions of empty point structs, from growing one without end.
inline constexpr std::size_t kMaxFramePoints = std::size_t{1} << 22;

// One encoded point: a struct of six words.
inline constexpr std::size_t kEncodedPointBytes = 48;

// Room in an encoded frame for everything but its points (segment table,
// header, configuration text).
inline constexpr std::size_t kFrameMessageOverheadBytes = std::size_t{1} << 20;

// The longest encoded frame message, that of a frame holding the most points
// a frame may hold: a frame record's size is refused beyond it.
inline constexpr std::size_t kMaxFrameMessageBytes = kMaxFramePoints * kEncodedPointBytes + kFrameMessageOverheadBytes;

}  // namespace halvex
