# Semantic versions: parsing, precedence and text form.
target_sources(morvane_config PRIVATE ${CMAKE_CURRENT_LIST_DIR}/semver.cc)
