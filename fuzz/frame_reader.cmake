# The C frame reader: serialised frames handed to C programs by the clients
# and by playback, read without the library's frame records.
halvex_fuzz_target(frame_reader_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/frame_reader_fuzz.cpp
                   ${root}/capi/frame_reader.cpp ${root}/frame/message_io.cpp ${root}/frame/proto.cpp
                   ${root}/frame/wrappers.cpp ${root}/core/utf8.cpp ${halvex_schema_sources})
