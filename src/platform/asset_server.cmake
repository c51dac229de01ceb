target_sources(morvane_platform_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/asset_server.cc
)
