# The assistant's frame path between processes: CPU time per frame and the delay from a
# picture's publication in the segment to its arrival in a client (bin/assistant_bench).
# Included by bench/CMakeLists.txt.
add_executable(assistant_bench ${CMAKE_CURRENT_LIST_DIR}/assistant_bench.cpp)
target_link_libraries(assistant_bench PRIVATE tovra_assistant_testing)
add_dependencies(assistant_bench TovraAssistant)
