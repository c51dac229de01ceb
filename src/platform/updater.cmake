# The HTTPS client and the signed updater plug-in.
target_sources(morvane_platform_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/http.cc
  ${CMAKE_CURRENT_LIST_DIR}/http_core.cc
  ${CMAKE_CURRENT_LIST_DIR}/updater/minisign.cc
  ${CMAKE_CURRENT_LIST_DIR}/updater/updater.cc
)
target_link_libraries(morvane_platform_core PUBLIC PkgConfig::CURL)
