halvex_fuzz_target(calibration_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/calibration_fuzz.cpp
                   ${root}/peltra/dsp/float_text.cpp ${root}/peltra/dsp/text_file.cpp
                   ${root}/peltra/dsp/velocity_correction.cpp ${root}/peltra/dsp/reflectance_correction.cpp
                   ${root}/peltra/dsp/dsp_config.cpp ${root}/core/utf8.cpp ${root}/log/log.cpp)
