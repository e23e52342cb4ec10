# Recording files read by the playback: every byte comes from disk or from
# another machine.
if(NOT TARGET halvex_fuzz_schema)
  set(schemas header point point_group config halvex_frame)
  set(HALVEX_FUZZ_SCHEMA_SOURCES)
  set(schema_files)
  foreach(s ${schemas})
    list(APPEND HALVEX_FUZZ_SCHEMA_SOURCES ${CMAKE_BINARY_DIR}/gen/frame/schema/${s}.capnp.c++)
    list(APPEND schema_files ${root}/frame/schema/${s}.capnp)
  endforeach()
  add_custom_command(
    OUTPUT ${HALVEX_FUZZ_SCHEMA_SOURCES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
    COMMAND ${CAPNP_EXECUTABLE} compile -o${CAPNPC_CXX_EXECUTABLE}:${CMAKE_BINARY_DIR}/gen
            --src-prefix=${root} -I${root} ${schema_files}
    DEPENDS ${schema_files})
  add_custom_target(halvex_fuzz_schema DEPENDS ${HALVEX_FUZZ_SCHEMA_SOURCES})
  file(GLOB HALVEX_FUZZ_FRAME_SOURCES CONFIGURE_DEPENDS ${root}/frame/*.cpp)
endif()

halvex_fuzz_target(playback_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/playback_fuzz.cpp
  ${HALVEX_FUZZ_SCHEMA_SOURCES}
  ${HALVEX_FUZZ_FRAME_SOURCES}
  ${root}/log/log.cpp
  ${root}/recording/format.cpp
  ${root}/recording/file_io.cpp
  ${root}/recording/playback.cpp)
