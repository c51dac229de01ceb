# The local sandbox's compiled-in settings, checked before they reach
# build_settings.h: the image registry, the two pinned image digests and the
# authentication API base handed to the gateway container.
if(NOT MORVANE_IMAGE_REGISTRY MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?(:[0-9]+)?(/[a-z0-9]([a-z0-9._-]*[a-z0-9])?)+$")
  message(FATAL_ERROR "MORVANE_IMAGE_REGISTRY must be <registry host>/<project path> in lower case")
endif()
foreach(_digest MORVANE_GATEWAY_IMAGE_DIGEST MORVANE_CONTROLLER_IMAGE_DIGEST)
  if(NOT ${_digest} MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${_digest} must be 64 lower-case hexadecimal digits")
  endif()
  string(LENGTH "${${_digest}}" _digest_length)
  if(NOT _digest_length EQUAL 64)
    message(FATAL_ERROR "${_digest} must be 64 lower-case hexadecimal digits")
  endif()
endforeach()
if(NOT MORVANE_AUTH_API_BASE MATCHES "^https://[a-z0-9]([a-z0-9.-]*[a-z0-9])?(:[0-9]+)?/api$")
  message(FATAL_ERROR "MORVANE_AUTH_API_BASE must be an https address whose path is exactly /api")
endif()
