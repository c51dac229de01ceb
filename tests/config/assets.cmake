morvane_embed_assets(config_fixture_site ${CMAKE_CURRENT_LIST_DIR}/fixtures/site embedded_fixture_site)
morvane_embed_assets(config_fixture_no_index ${CMAKE_CURRENT_LIST_DIR}/fixtures/no_index embedded_fixture_no_index)

morvane_unit_test(config_assets_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/assets_test.cc
  LIBS config_fixture_site config_fixture_no_index morvane_dist_assets morvane_config PkgConfig::SODIUM)
add_dependencies(config_assets_test morvane_embed_assets)
target_compile_definitions(config_assets_test PRIVATE
  MORVANE_FIXTURE_SITE_DIR="${CMAKE_CURRENT_LIST_DIR}/fixtures/site"
  MORVANE_FIXTURE_SITE_TABLE="${CMAKE_CURRENT_BINARY_DIR}/config_fixture_site.cc"
  MORVANE_EMBED_ASSETS_TOOL="$<TARGET_FILE:morvane_embed_assets>")

morvane_unit_test(config_siphash_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/siphash_test.cc
  LIBS morvane_config PkgConfig::SODIUM)

morvane_unit_test(config_csp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/csp_test.cc
  LIBS morvane_config)
