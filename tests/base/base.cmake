morvane_unit_test(base_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/base_test.cc
  LIBS morvane_base)
morvane_unit_test(utf8_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/utf8_test.cc
  LIBS morvane_base)
