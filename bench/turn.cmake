# One sandbox turn's delivery against the curl program and libcurl in
# process, on one loopback responder.
add_executable(turn_bench ${CMAKE_CURRENT_LIST_DIR}/turn_bench.cc)
target_link_libraries(turn_bench PRIVATE morvane_local_sandbox morvane_process PkgConfig::CURL benchmark::benchmark
                      Threads::Threads)
target_include_directories(turn_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/platform)
