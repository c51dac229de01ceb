# The spawner, against the probe program of tests/fakes.
morvane_unit_test(process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cc
  LIBS morvane_process)
add_dependencies(process_test proc_probe)
target_compile_definitions(process_test PRIVATE MORVANE_TEST_PROC_PROBE="$<TARGET_FILE:proc_probe>")
