add_executable(access_bench ${CMAKE_CURRENT_LIST_DIR}/access_bench.cc)
target_link_libraries(access_bench PRIVATE morvane_app_commands morvane_config benchmark::benchmark benchmark::benchmark_main)
