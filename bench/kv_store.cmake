add_executable(kv_store_bench ${CMAKE_CURRENT_LIST_DIR}/kv_store_bench.cc)
target_include_directories(kv_store_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(kv_store_bench PRIVATE morvane_kv_store Threads::Threads)
