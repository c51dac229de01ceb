# The sandbox's status probe against bare spawns of the fake docker and a
# plain libcurl GET of the fake gateway.
add_executable(local_sandbox_bench ${CMAKE_CURRENT_LIST_DIR}/local_sandbox_bench.cc)
target_link_libraries(local_sandbox_bench PRIVATE morvane_local_sandbox PkgConfig::CURL benchmark::benchmark
                      Threads::Threads)
target_include_directories(local_sandbox_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/local_sandbox)
find_program(MORVANE_BENCH_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
target_compile_definitions(local_sandbox_bench PRIVATE
  FAKE_GATEWAY_SCRIPT="${CMAKE_SOURCE_DIR}/tests/fakes/fake_gateway.py"
  FAKE_GATEWAY_PYTHON="${MORVANE_BENCH_PYTHON}"
  FAKE_DOCKER_BIN_DIR="${CMAKE_BINARY_DIR}/tests/fakes/fake_docker_bin")
add_dependencies(local_sandbox_bench fake_docker)
