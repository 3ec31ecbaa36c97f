# Numeric library: benchmark of ZPGT2, ZIBETA, ZLDNBET and ZQT, and the ZPGT2
# convergence scan.  Included from bench/CMakeLists.txt.
# SQX_NUMERIC_BASELINE: an archive of an earlier library with its entries
# renamed BASELINE_Z... (see bench_numeric.cpp), timed side by side.
set(SQX_NUMERIC_BASELINE "" CACHE FILEPATH "earlier numeric library, entries renamed BASELINE_Z..., for bench_numeric")
add_executable(bench_numeric ${CMAKE_CURRENT_LIST_DIR}/bench_numeric.cpp)
target_link_libraries(bench_numeric PRIVATE subs)
if(SQX_NUMERIC_BASELINE)
  target_compile_definitions(bench_numeric PRIVATE SQX_NUMERIC_BASELINE)
  target_link_libraries(bench_numeric PRIVATE ${SQX_NUMERIC_BASELINE})
endif()
add_executable(scan_zpgt2 ${CMAKE_CURRENT_LIST_DIR}/scan_zpgt2.cpp)
target_link_libraries(scan_zpgt2 PRIVATE subs)
