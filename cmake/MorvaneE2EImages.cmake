# End-to-end tests only: the two sandbox images of the end-to-end tests against a
# real Docker daemon, made now from the test gateway (tests/fakes/
# sandbox_gateway.c, linked statically) by tests/e2e/sandbox_images.py, and
# the test client's image settings pointed at them: the loopback registry
# the tests start and the images' digests. The images hold no time stamp, so the same
# program gives the same digests and a new configure changes no setting.
# Changing either source configures again.
set(_images ${CMAKE_BINARY_DIR}/e2e-images)
set(_gateway_src ${CMAKE_SOURCE_DIR}/tests/fakes/sandbox_gateway.c)
set(_images_py ${CMAKE_SOURCE_DIR}/tests/e2e/sandbox_images.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_gateway_src} ${_images_py})
if(EXISTS /usr/bin/python3)
  set(_images_python /usr/bin/python3)
else()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(_images_python ${Python3_EXECUTABLE})
endif()
file(MAKE_DIRECTORY ${_images})
execute_process(
  COMMAND ${CMAKE_C_COMPILER} -std=c11 -O2 -Wall -Wextra -static -s -o ${_images}/sandbox_gateway ${_gateway_src}
  RESULT_VARIABLE _gateway_rc ERROR_VARIABLE _gateway_err OUTPUT_QUIET)
if(NOT _gateway_rc EQUAL 0)
  message(FATAL_ERROR "the test gateway did not build (a static C library is needed):\n${_gateway_err}")
endif()
execute_process(
  COMMAND ${_images_python} ${_images_py} ${_images}/sandbox_gateway ${_images}
  RESULT_VARIABLE _images_rc OUTPUT_VARIABLE _images_out ERROR_VARIABLE _images_err)
if(NOT _images_rc EQUAL 0)
  message(FATAL_ERROR "the sandbox test images were not made:\n${_images_err}")
endif()
if(NOT _images_out MATCHES "morvane-local-gateway ([0-9a-f]+)\n")
  message(FATAL_ERROR "sandbox_images.py gave no gateway digest: ${_images_out}")
endif()
set(MORVANE_E2E_GATEWAY_IMAGE_DIGEST ${CMAKE_MATCH_1})
if(NOT _images_out MATCHES "morvane-sandbox-controller ([0-9a-f]+)\n")
  message(FATAL_ERROR "sandbox_images.py gave no controller digest: ${_images_out}")
endif()
set(MORVANE_E2E_CONTROLLER_IMAGE_DIGEST ${CMAKE_MATCH_1})
set(MORVANE_E2E_IMAGE_REGISTRY "127.0.0.1:5000/morvane-e2e")
set(MORVANE_E2E_IMAGES ${_images})
