# The HTTP clients.
target_sources(morvane_platform_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/http.cc
)
target_link_libraries(morvane_platform_core PUBLIC PkgConfig::CURL)
