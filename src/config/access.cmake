# Access tables, permission manifests, label globs and URL patterns.
target_sources(morvane_config PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/access_tables.cc
  ${CMAKE_CURRENT_LIST_DIR}/glob.cc
  ${CMAKE_CURRENT_LIST_DIR}/manifests.cc
  ${CMAKE_CURRENT_LIST_DIR}/url_pattern.cc
)
