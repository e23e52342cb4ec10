# PointGroup decoding, noise filter and frame assembly on untrusted datagrams.
halvex_fuzz_target(point_group_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/point_group_fuzz.cpp
                   ${root}/frame/message_io.cpp ${root}/frame/proto.cpp ${root}/frame/wrappers.cpp
                   ${root}/core/utf8.cpp ${halvex_schema_sources}
                   ${root}/log/log.cpp ${root}/points/spn.cpp ${root}/points/copying_frame_slot.cpp
                   ${root}/points/point_group_assembler.cpp)
