# Figures of the processor's own services: sort throughput and expression
# evaluation cost.
add_executable(bench_processor ${CMAKE_CURRENT_LIST_DIR}/bench_processor.cpp)
target_link_libraries(bench_processor PRIVATE sqlproc qivhost)
target_include_directories(bench_processor PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../sqlproc/src)

# The serial chain of an ungrouped query (scan, executor, summary node,
# engine) over rows from memory: ns per row, row by row and block-wise.
add_executable(bench_chain ${CMAKE_CURRENT_LIST_DIR}/bench_chain.cpp)
target_link_libraries(bench_chain PRIVATE sqxsum_core qivsqxs_static)
