halvex_fuzz_target(packet_parse_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/packet_parse_fuzz.cpp
                   ${root}/peltra/contract/packet.cpp)
