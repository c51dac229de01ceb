morvane_unit_test(app_context_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_context_test.cc
  LIBS morvane_app_commands morvane_config morvane_dist_assets)
