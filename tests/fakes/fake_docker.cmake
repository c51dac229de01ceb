# The fake Docker program of the local sandbox tests; its "run" starts the
# loopback fake gateway.
find_program(MORVANE_FAKE_GATEWAY_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT MORVANE_FAKE_GATEWAY_PYTHON)
  find_program(MORVANE_FAKE_GATEWAY_PYTHON python3 REQUIRED)
endif()
add_executable(fake_docker ${CMAKE_CURRENT_LIST_DIR}/fake_docker.cc)
target_compile_definitions(fake_docker PRIVATE
  FAKE_GATEWAY_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/fake_gateway.py"
  FAKE_GATEWAY_PYTHON="${MORVANE_FAKE_GATEWAY_PYTHON}")
# Tests find it as "docker" in a folder of its own.
add_custom_command(TARGET fake_docker POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/fake_docker_bin
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:fake_docker> ${CMAKE_CURRENT_BINARY_DIR}/fake_docker_bin/docker)
