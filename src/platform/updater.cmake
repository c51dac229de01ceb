# The HTTP clients: HTTPS for the updater, loopback for the sandbox gateway.
target_sources(morvane_platform_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/http.cc
  ${CMAKE_CURRENT_LIST_DIR}/http_core.cc
)
target_link_libraries(morvane_platform_core PUBLIC PkgConfig::CURL)
