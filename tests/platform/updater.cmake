# The HTTPS client, minisign verification, the release manifest and the
# updater plug-in, against a loopback HTTPS server with a throw-away test CA
# made at test time.
find_program(MORVANE_TEST_OPENSSL_PROGRAM openssl REQUIRED)
find_program(MORVANE_TEST_MINISIGN_PROGRAM minisign REQUIRED)
find_program(MORVANE_TEST_PYTHON3_PROGRAM NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT MORVANE_TEST_PYTHON3_PROGRAM)
  find_program(MORVANE_TEST_PYTHON3_PROGRAM python3 REQUIRED)
endif()
morvane_unit_test(updater_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/updater/test_support.cc
    ${CMAKE_CURRENT_LIST_DIR}/updater/minisign_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/updater/manifest_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/updater/http_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/updater/updater_test.cc
  LIBS morvane_platform_core
  LABELS threads
  TIMEOUT 300
)
target_include_directories(updater_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(updater_test PRIVATE
  MORVANE_TEST_OPENSSL="${MORVANE_TEST_OPENSSL_PROGRAM}"
  MORVANE_TEST_MINISIGN="${MORVANE_TEST_MINISIGN_PROGRAM}"
  MORVANE_TEST_PYTHON3="${MORVANE_TEST_PYTHON3_PROGRAM}"
  MORVANE_TEST_HTTPS_SERVER="${CMAKE_SOURCE_DIR}/tests/fakes/https_server.py"
)
