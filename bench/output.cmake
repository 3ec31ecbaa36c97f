# The writers' number text against the library's shortest to_chars, and a
# long-running check of it against the documented layout.
add_executable(bench_output ${CMAKE_CURRENT_LIST_DIR}/bench_output.cpp)
target_link_libraries(bench_output PRIVATE sqxsum_core)
add_executable(check_numbers ${CMAKE_CURRENT_LIST_DIR}/check_numbers.cpp)
target_link_libraries(check_numbers PRIVATE sqxsum_core)
