# Numeric library: benchmark of ZPGT2 and ZIBETA, and the ZPGT2 convergence
# scan.  Included from bench/CMakeLists.txt.
add_executable(bench_numeric ${CMAKE_CURRENT_LIST_DIR}/bench_numeric.cpp)
target_link_libraries(bench_numeric PRIVATE subs)
add_executable(scan_zpgt2 ${CMAKE_CURRENT_LIST_DIR}/scan_zpgt2.cpp)
target_link_libraries(scan_zpgt2 PRIVATE subs)
