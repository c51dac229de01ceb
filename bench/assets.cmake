add_executable(serve_asset_bench ${CMAKE_CURRENT_LIST_DIR}/serve_asset_bench.cc)
target_include_directories(serve_asset_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(serve_asset_bench PRIVATE morvane_dist_assets morvane_platform_core morvane_config
                      PkgConfig::BROTLI)
