# Frame and point-group decoding from untrusted buffers.
halvex_fuzz_target(frame_decode_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/frame_decode_fuzz.cpp
                   ${root}/frame/message_io.cpp ${root}/frame/proto.cpp ${root}/frame/wrappers.cpp
                   ${root}/core/utf8.cpp ${halvex_schema_sources})
