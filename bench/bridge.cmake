# bench_bridge: ns per call through the host's bridge (a word service, a
# node entry) against a direct call of the same routine.
add_executable(bench_bridge ${CMAKE_CURRENT_LIST_DIR}/bench_bridge.cpp)
target_link_libraries(bench_bridge PRIVATE sqlproc qivhost)
