# Semantic versions and the updater's settings value.
morvane_unit_test(semver_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/semver_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/updater_settings_test.cc
  LIBS morvane_config
)
