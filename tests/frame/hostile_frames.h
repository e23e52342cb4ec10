// Frame messages written word by word, the way a hostile sender would: they
// say more than they carry. Shared by the decoding and the playback tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace halvex::test {

inline std::vector<std::uint8_t> words_to_bytes(std::initializer_list<std::uint64_t> words) {
  std::vector<std::uint8_t> bytes(words.size() * 8);
  std::memcpy(bytes.data(), std::data(words), bytes.size());
  return bytes;
}

// A frame whose point list claims `count` elements of zero size: 48 bytes
// whatever the count, since the elements carry no data.
inline std::vector<std::uint8_t> empty_struct_list_frame(std::uint32_t count) {
  // segment table; root -> frame struct (0 data, 3 ptrs); header, config null;
  // points: inline-composite list pointer of 0 words, tag of `count` elements.
  return words_to_bytes({
      0x0000'0006'0000'0000ULL,  // 1 segment of 6 words
      0x0003'0000'0000'0000ULL,  // root: struct at +0, 0 data, 3 ptrs
      0,
      0,                                          // header, config: null
      0x0000'0000'0000'0001ULL | (0x7ULL << 32),  // points: list at +0, composite, 0 words
      (static_cast<std::uint64_t>(count) << 2),   // tag: count elements, 0 data, 0 ptrs
      0,
  });
}

}  // namespace halvex::test
