target_sources(morvane_platform_gtk PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dialogs_gtk.cc
)
