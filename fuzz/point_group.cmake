# PointGroup decoding, noise filter and frame assembly on untrusted datagrams.
halvex_fuzz_target(point_group_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/point_group_fuzz.cpp
  ${HALVEX_FUZZ_FRAME_SOURCES}
  ${root}/log/log.cpp
  ${root}/points/spn.cpp
  ${root}/points/latest_frame.cpp
  ${root}/points/point_group_assembler.cpp)
