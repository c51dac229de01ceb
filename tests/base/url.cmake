morvane_unit_test(url_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_test.cc LIBS morvane_base)
