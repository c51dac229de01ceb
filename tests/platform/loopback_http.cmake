# The loopback HTTP front end, against a loopback server of the test.
morvane_unit_test(loopback_http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/loopback_http_test.cc
  LIBS morvane_platform_core)
