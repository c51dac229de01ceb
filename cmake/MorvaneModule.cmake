# morvane_library(<name> SOURCES ... [LIBS ...] [PRIVATE_LIBS ...])
# One static library of a module folder. LIBS are linked publicly (callers
# see them), PRIVATE_LIBS only for linking.
function(morvane_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "morvane_library(${name}): unknown arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT L_SOURCES)
    message(FATAL_ERROR "morvane_library(${name}) lists no sources")
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  target_link_libraries(${name} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
endfunction()
