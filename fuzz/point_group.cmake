# PointGroup decoding, noise filter and frame assembly on untrusted datagrams.

# The frame sources and the code generated from the schemas (once for every
# target that needs them).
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

halvex_fuzz_target(point_group_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/point_group_fuzz.cpp
  ${HALVEX_FUZZ_SCHEMA_SOURCES}
  ${HALVEX_FUZZ_FRAME_SOURCES}
  ${root}/log/log.cpp
  ${root}/points/spn.cpp
  ${root}/points/latest_frame.cpp
  ${root}/points/point_group_assembler.cpp)
