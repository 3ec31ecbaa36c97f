# The writers' number text against the library's shortest to_chars.
add_executable(bench_output ${CMAKE_CURRENT_LIST_DIR}/bench_output.cpp)
target_link_libraries(bench_output PRIVATE sqxsum_core)
