# Recording files read by the playback: every byte comes from disk or from
# another machine.
halvex_fuzz_target(playback_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/playback_fuzz.cpp
                   ${root}/recording/format.cpp ${root}/recording/file_io.cpp ${root}/recording/playback.cpp
                   ${root}/frame/message_io.cpp ${root}/frame/proto.cpp ${root}/frame/wrappers.cpp
                   ${root}/core/utf8.cpp ${root}/log/log.cpp ${halvex_schema_sources})
