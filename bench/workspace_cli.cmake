add_executable(workspace_cli_bench ${CMAKE_CURRENT_LIST_DIR}/workspace_cli_bench.cc)
target_link_libraries(workspace_cli_bench PRIVATE morvane_workspace_cli benchmark::benchmark Threads::Threads)
target_compile_definitions(workspace_cli_bench PRIVATE FAKE_MORVANE_PATH="$<TARGET_FILE:fake_morvane>")
add_dependencies(workspace_cli_bench fake_morvane)
