# The engine's per-frame CPU cost against the bare decode-and-convert floor (bin/engine_bench).
# Included by bench/CMakeLists.txt.
add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
target_link_libraries(engine_bench PRIVATE tovra_engine_testkit tovra_engine tovra_errlog_app)

# Phone send to picture in the segment over loopback TCP, Nagle on and off (bin/engine_latency_bench).
add_executable(engine_latency_bench ${CMAKE_CURRENT_LIST_DIR}/engine_latency_bench.cpp)
target_link_libraries(engine_latency_bench PRIVATE tovra_engine_testkit tovra_engine tovra_errlog_app)
