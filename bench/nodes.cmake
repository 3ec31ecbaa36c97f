# bench_nodes: ns per input row of the summary nodes (ungrouped, grouped over
# a sorted scan and a pass-through sort, remerge), through the executor.
add_executable(bench_nodes ${CMAKE_CURRENT_LIST_DIR}/bench_nodes.cpp ${CMAKE_CURRENT_LIST_DIR}/../tests/nodes/node_plan.cpp)
target_include_directories(bench_nodes PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/nodes)
target_link_libraries(bench_nodes PRIVATE qivsqxs_static sqlproc)
