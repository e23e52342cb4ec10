/* The recording C API from a C99 program: recorder codes, file splitting,
 * limits, playback codes and frame round trips, null handles. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "halvex/halvex.h"

/* Temporary directory from mkdtemp in main; every path_in_dir result is built on it. */
static char dir[64];

static const char* path_in_dir(const char* name) {
  /* Two buffers used in turn: a returned path stays valid until the second call after it; snprintf
     cuts paths longer than 127 characters. */
  static char path[2][128];
  static int which = 0;
  which ^= 1;
  snprintf(path[which], sizeof path[which], "%s/%s", dir, name);
  return path[which];
}

/* Reads the little-endian 64-bit word at index `word`, taking bytes from the highest down so byte
   0 lands in the low eight bits. */
static uint64_t word_at(const uint8_t* bytes, size_t word) {
  uint64_t v = 0;
  int i;
  for (i = 7; i >= 0; --i) v = (v << 8) | bytes[word * 8 + (size_t)i];
  return v;
}

/* Word index (within the segment) of the struct a pointer at `word` points to. */
static size_t struct_target(const uint8_t* segment, size_t word) {
  const uint64_t ptr = word_at(segment, word);
  /* Keeps the low 32 bits as signed and drops the two tag bits: low half 0x0000000C gives offset
     3, so a pointer at word 0 targets word 4. */
  const int32_t offset = (int32_t)(uint32_t)ptr >> 2;
  return (size_t)((int64_t)word + 1 + offset);
}

/* Makes a frame message from the empty one: sets the header's message type
 * (HalvexFrame = 2) and frame index in the encoded bytes. */
static void set_header(uint8_t* message, uint16_t message_type, uint32_t frame_index) {
  uint8_t* segment = message + 8; /* one segment: 8-byte segment table */
  const size_t root = struct_target(segment, 0);
  /* The root's data size (bits 32 to 47 of its pointer) places the header pointer at the first
     word after the root's data. */
  const uint16_t data_words = (uint16_t)(word_at(segment, 0) >> 32);
  const size_t header = struct_target(segment, root + data_words);
  uint8_t* data = segment + header * 8;
  /* Type goes in bytes 0 and 1 and index in bytes 4 to 7, little-endian; the rest of the message
     is untouched. */
  data[0] = (uint8_t)message_type;
  data[1] = (uint8_t)(message_type >> 8);
  data[4] = (uint8_t)frame_index;
  data[5] = (uint8_t)(frame_index >> 8);
  data[6] = (uint8_t)(frame_index >> 16);
  data[7] = (uint8_t)(frame_index >> 24);
}

/* Filled once by empty_frame_from_playback and then edited in place by set_header, so every later
   test depends on that first call. */
static uint8_t frame[4096];
static int32_t frame_len = 0;

static void empty_frame_from_playback(void) {
  HalvexPlaybackHandle* playback = halvex_playback_create(true);
  int32_t len;
  CHECK(playback != NULL);
  /* A fresh playback gives the empty frame; a buffer one byte short then yields 0 and an exact one
     the full length. */
  len = halvex_playback_current_frame(&playback, frame, sizeof frame);
  CHECK(len > 16);
  CHECK(halvex_playback_current_frame(&playback, frame, (size_t)len - 1) == 0);
  CHECK(halvex_playback_current_frame(&playback, frame, (size_t)len) == len);
  frame_len = len;
  halvex_playback_free(playback);
}

static void recorder_codes(void) {
  HalvexRecorderHandle* recorder;
  HalvexRecorderHandle* null_recorder = NULL;
  uint8_t garbage[32];
  int i;

  /* Refused: a null path, a .txt extension, a zero last argument, and a path that is not UTF-8. */
  CHECK(halvex_recorder_create(NULL, false, 0, 0, 0, 0, 0, 0, 4) == NULL);
  CHECK(halvex_recorder_create(path_in_dir("bad.txt"), false, 0, 0, 0, 0, 0, 0, 4) == NULL);
  CHECK(halvex_recorder_create(path_in_dir("zero.hlvx"), false, 0, 0, 0, 0, 0, 0, 0) == NULL);
  CHECK(halvex_recorder_create("\xff\xfe.hlvx", false, 0, 0, 0, 0, 0, 0, 4) == NULL);

  /* Every limit 0: one file, no index in its name. */
  recorder = halvex_recorder_create(path_in_dir("one.hlvx"), false, 0, 0, 0, 0, 0, 0, 1);
  CHECK(recorder != NULL);
  for (i = 0; i < 5; ++i) {
    set_header(frame, 2, (uint32_t)i);
    CHECK(halvex_recorder_record_frame(&recorder, frame, (size_t)frame_len) == 0);
  }
  memset(garbage, 0xAB, sizeof garbage);
  /* Undecodable bytes give -1; a null buffer, a null handle or a null handle pointer give -2; none
     is counted. */
  CHECK(halvex_recorder_record_frame(&recorder, garbage, sizeof garbage) == -1);
  CHECK(halvex_recorder_record_frame(&recorder, NULL, 10) == -2);
  CHECK(halvex_recorder_record_frame(&null_recorder, frame, (size_t)frame_len) == -2);
  CHECK(halvex_recorder_record_frame(NULL, frame, (size_t)frame_len) == -2);
  CHECK(halvex_recorder_frames_recorded(&recorder) == 5);
  CHECK(halvex_recorder_split_count(&recorder) == 1);
  /* A null handle answers UINT32_MAX instead of a count. */
  CHECK(halvex_recorder_frames_recorded(&null_recorder) == UINT32_MAX);
  CHECK(halvex_recorder_split_count(NULL) == UINT32_MAX);
  /* Finalize consumes the handle and answers 1; a null handle answers -1. */
  CHECK(halvex_recorder_finalize(recorder) == 1);
  CHECK(halvex_recorder_finalize(NULL) == -1);
  /* With every limit zero the file keeps the exact name asked for. */
  CHECK(access(path_in_dir("one.hlvx"), F_OK) == 0);

  /* The target exists now: creating it again fails and leaves it alone. */
  CHECK(halvex_recorder_create(path_in_dir("one.hlvx"), false, 0, 0, 0, 0, 0, 0, 1) == NULL);

  /* Two frames per file, stop after five. */
  recorder = halvex_recorder_create(path_in_dir("split.bin"), false, 2, 0, 0, 5, 0, 0, 1);
  CHECK(recorder != NULL);
  {
    /* Frames 0 and 1 go to split.000.bin, frame 2 opens split.001.bin and answers 1, frame 3 joins
       it, and from frame 4 every call answers 2 and nothing more is counted. */
    const int32_t expected[7] = {0, 0, 1, 0, 2, 2, 2}; /* the fifth both splits and stops */
    for (i = 0; i < 7; ++i) {
      set_header(frame, 2, (uint32_t)i);
      CHECK(halvex_recorder_record_frame(&recorder, frame, (size_t)frame_len) == expected[i]);
    }
  }
  CHECK(halvex_recorder_frames_recorded(&recorder) == 5);
  CHECK(halvex_recorder_split_count(&recorder) == 3);
  CHECK(halvex_recorder_finalize(recorder) == 1);
  /* Split files carry a three-digit index before the extension, from 000 up; three exist, no
     fourth. */
  CHECK(access(path_in_dir("split.000.bin"), F_OK) == 0);
  CHECK(access(path_in_dir("split.002.bin"), F_OK) == 0);
  CHECK(access(path_in_dir("split.003.bin"), F_OK) != 0);
}

static void playback_codes(void) {
  HalvexPlaybackHandle* playback = halvex_playback_create(true);
  HalvexPlaybackHandle* null_playback = NULL;
  uint8_t out[4096];
  uint64_t index = 99;
  int64_t timestamp = 99;
  int i;

  CHECK(playback != NULL);
  CHECK(!halvex_playback_is_file_open(&playback));
  CHECK(halvex_playback_next_frame(&playback) == -1);
  CHECK(halvex_playback_reset(&playback) == 0);
  /* A missing file, a null path and a non-UTF-8 path are each refused with 0. */
  CHECK(halvex_playback_open_file(&playback, path_in_dir("missing.hlvx")) == 0);
  CHECK(halvex_playback_open_file(&playback, NULL) == 0);
  CHECK(halvex_playback_open_file(&playback, "\xff.hlvx") == 0);
  CHECK(halvex_playback_open_file(&playback, path_in_dir("one.hlvx")) == 1);
  CHECK(halvex_playback_is_file_open(&playback));

  for (i = 0; i < 5; ++i) {
    int32_t len;
    CHECK(halvex_playback_next_frame(&playback) == 1);
    /* The index counts frames read so far, so it is i + 1 here. */
    CHECK(halvex_playback_current_frame_index(&playback, &index) == 1);
    CHECK(index == (uint64_t)i + 1);
    /* `frame` still holds the last header written in recorder_codes, so it is set again to rebuild
       exactly the bytes stored for frame i. */
    set_header(frame, 2, (uint32_t)i);
    len = halvex_playback_current_frame(&playback, out, sizeof out);
    CHECK(len == frame_len);
    CHECK(memcmp(out, frame, (size_t)frame_len) == 0);
  }
  CHECK(halvex_playback_next_frame(&playback) == 0);
  CHECK(halvex_playback_next_frame(&playback) == 0);
  CHECK(halvex_playback_current_frame_timestamp(&playback, &timestamp) == 1);
  CHECK(timestamp == 0);

  /* With a file open, reset answers 1, sets the index back to 0 and restarts from the first frame. */
  CHECK(halvex_playback_reset(&playback) == 1);
  CHECK(halvex_playback_current_frame_index(&playback, &index) == 1);
  CHECK(index == 0);
  CHECK(halvex_playback_next_frame(&playback) == 1);

  /* A frame that is not a HalvexFrame is a failure, and reading goes on. */
  {
    HalvexRecorderHandle* recorder = halvex_recorder_create(path_in_dir("mixed.hlvx"), false, 0, 0, 0, 0, 0, 0, 1);
    set_header(frame, 1, 0);
    CHECK(halvex_recorder_record_frame(&recorder, frame, (size_t)frame_len) == 0);
    set_header(frame, 2, 1);
    CHECK(halvex_recorder_record_frame(&recorder, frame, (size_t)frame_len) == 0);
    CHECK(halvex_recorder_finalize(recorder) == 1);
    /* Opening over an already open file succeeds; the type-1 frame then gives -1 and the frame
       after it still reads. */
    CHECK(halvex_playback_open_file(&playback, path_in_dir("mixed.hlvx")) == 1);
    CHECK(halvex_playback_next_frame(&playback) == -1);
    CHECK(halvex_playback_next_frame(&playback) == 1);
    CHECK(halvex_playback_next_frame(&playback) == 0);
  }

  /* Null handles and null outputs: -2 from next_frame, -1 from current_frame, 0 or false from the
     rest. */
  CHECK(halvex_playback_next_frame(&null_playback) == -2);
  CHECK(halvex_playback_next_frame(NULL) == -2);
  CHECK(halvex_playback_current_frame(&null_playback, out, sizeof out) == -1);
  CHECK(halvex_playback_current_frame_index(&null_playback, &index) == 0);
  CHECK(halvex_playback_current_frame_index(&playback, NULL) == 0);
  CHECK(halvex_playback_current_frame_timestamp(&null_playback, &timestamp) == 0);
  CHECK(halvex_playback_current_frame_timestamp(&playback, NULL) == 0);
  CHECK(!halvex_playback_is_file_open(&null_playback));
  CHECK(halvex_playback_reset(&null_playback) == 0);
  CHECK(halvex_playback_open_file(&null_playback, path_in_dir("one.hlvx")) == 0);
  halvex_playback_free(playback);
  halvex_playback_free(NULL);
}

int main(void) {
  /* Every file the tests create, removed so rmdir can delete the emptied directory. */
  const char* names[] = {"one.hlvx", "split.000.bin", "split.001.bin", "split.002.bin", "mixed.hlvx"};
  size_t i;
  strcpy(dir, "/tmp/halvex-c-recording-XXXXXX");
  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  /* empty_frame_from_playback must fill `frame` first, and playback_codes reads one.hlvx written
     by recorder_codes. */
  empty_frame_from_playback();
  recorder_codes();
  playback_codes();
  for (i = 0; i < sizeof names / sizeof names[0]; ++i) remove(path_in_dir(names[i]));
  rmdir(dir);
  if (failures != 0) {
    fprintf(stderr, "recording: %d checks failed\n", failures);
    return 1;
  }
  printf("recording: all checks passed\n");
  return 0;
}
