morvane_unit_test(runtime_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cc
  LIBS morvane_platform_core
  LABELS threads)
