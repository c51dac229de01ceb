morvane_unit_test(app_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_test.cc
  LIBS morvane_app morvane_dist_assets)
target_include_directories(app_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
