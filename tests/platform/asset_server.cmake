morvane_embed_assets(asset_server_fixture_site ${CMAKE_SOURCE_DIR}/tests/config/fixtures/site
                     embedded_server_fixture_site)
morvane_embed_assets(asset_server_fixture_no_index ${CMAKE_SOURCE_DIR}/tests/config/fixtures/no_index
                     embedded_server_fixture_no_index)

morvane_unit_test(platform_asset_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/asset_server_test.cc
  LIBS asset_server_fixture_site asset_server_fixture_no_index morvane_platform_core morvane_config)
