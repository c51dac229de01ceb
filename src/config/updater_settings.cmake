# The settings value of the updater plug-in.
target_sources(morvane_config PRIVATE ${CMAKE_CURRENT_LIST_DIR}/updater_settings.cc)
