# Capture files read by the capture reader: every byte comes from another
# machine's network or another program's file.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET libpcap)
halvex_fuzz_target(capture_reader_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/capture_reader_fuzz.cpp
                   ${root}/capture/capture_reader.cpp ${root}/capture/ipv4_udp.cpp ${root}/recording/file_io.cpp
                   ${root}/recording/output_path.cpp ${root}/udp/address.cpp ${root}/core/utf8.cpp
                   ${root}/log/log.cpp)
target_link_libraries(capture_reader_fuzz PRIVATE PkgConfig::PCAP)
