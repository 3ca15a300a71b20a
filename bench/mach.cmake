# Frame messages with a 1080p picture out of line between two processes (bin/mach_ool_bench).
# Included by bench/CMakeLists.txt.
add_executable(mach_ool_bench ${CMAKE_CURRENT_LIST_DIR}/mach_ool_bench.cpp)
target_link_libraries(mach_ool_bench PRIVATE tovra_mach benchmark::benchmark)
