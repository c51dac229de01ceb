morvane_unit_test(access_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/access_tables_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/manifests_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/url_pattern_test.cc
  LIBS morvane_app_commands morvane_config)
