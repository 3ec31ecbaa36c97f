# CSV reading alone (bench/bench_queries.sh runs it with the query figures).
add_executable(bench_csv_read ${CMAKE_CURRENT_LIST_DIR}/bench_csv_read.cpp)
target_link_libraries(bench_csv_read PRIVATE sqxsum_core)
