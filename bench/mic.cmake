# The microphone: the cost of one input cycle of the staged plug-in against a plain copy, and the
# delay it keeps over a live run with the application and the phone simulator (bin/mic_bench).
# Included by bench/CMakeLists.txt.
add_executable(mic_bench ${CMAKE_CURRENT_LIST_DIR}/mic_bench.cpp)
target_link_libraries(mic_bench PRIVATE tovra_audiohost tovra_segment_core tovra_ui_testenv)
target_compile_definitions(mic_bench PRIVATE
  TOVRA_BENCH_ROOT="${TOVRA_STAGE_ROOT}" TOVRA_BENCH_BIN="${CMAKE_BINARY_DIR}/bin")
add_dependencies(mic_bench TovraMic TovraWebcam tovra-phone)
