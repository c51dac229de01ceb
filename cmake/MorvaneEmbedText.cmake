# morvane_embed_text(<target> <namespace> <name> <file>)
# Adds to <target> a generated source defining
#   extern const std::string_view <namespace>::<name>;
# which holds the bytes of <file> (relative to the calling folder), except one
# final line feed when the file ends with one: the file can end as text files
# do, and the text is what stood before it. The text is followed by a NUL
# byte, so its data() is also a C string. The caller's header declares it.
# The source is regenerated when the file changes.
#
# Run as a script (cmake -DINPUT=... -DOUTPUT=... -DNAMESPACE=... -DNAME=...
# -P MorvaneEmbedText.cmake), the same file writes that source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex_length GREATER_EQUAL 2)
    math(EXPR last "${hex_length} - 2")
    string(SUBSTRING "${hex}" ${last} 2 tail)
    if(tail STREQUAL "0a")
      string(SUBSTRING "${hex}" 0 ${last} hex)
    endif()
  endif()
  # Every byte as a character literal: no narrowing, whatever its value.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n    " bytes "${bytes}")
  get_filename_component(input_name "${INPUT}" NAME)
  set(text "// Generated from ${input_name} at build time; edit that file.\n")
  string(APPEND text "#include <string_view>\n\n")
  string(APPEND text "namespace {\nconst char kBytes[] = {\n    ${bytes}'\\0'};\n}  // namespace\n\n")
  string(APPEND text "namespace ${NAMESPACE} {\n")
  string(APPEND text "extern const std::string_view ${NAME};\n")
  string(APPEND text "const std::string_view ${NAME}{kBytes, sizeof kBytes - 1};\n")
  string(APPEND text "}  // namespace ${NAMESPACE}\n")
  file(WRITE "${OUTPUT}.tmp" "${text}")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(MORVANE_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(morvane_embed_text target namespace name file)
  get_filename_component(input ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DNAMESPACE=${namespace} -DNAME=${name}
            -P ${MORVANE_EMBED_TEXT_SCRIPT}
    DEPENDS ${input} ${MORVANE_EMBED_TEXT_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
