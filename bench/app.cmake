# Benchmarks of the whole client: start-up against a minimal WebKitGTK
# program, and page round trips. They drive the test build's client.
add_executable(minimal_webview ${CMAKE_CURRENT_LIST_DIR}/minimal_webview.cc)
target_link_libraries(minimal_webview PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)
