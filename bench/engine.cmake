# The summary engine's benchmark: accumulation per value and accumulator,
# finalization, and the distinct-value path.
add_executable(bench_engine ${CMAKE_CURRENT_LIST_DIR}/bench_engine.cpp)
target_link_libraries(bench_engine PRIVATE qivsqxs_static sqlproc)
