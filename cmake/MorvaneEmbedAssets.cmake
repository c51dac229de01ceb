# morvane_embed_assets(<target> <folder> <function>)
# A static library <target> holding the asset table of <folder>, reached
# through `config::EmbeddedAssets config::<function>()`. The table is
# regenerated when a file in the folder changes or a file is added or removed
# (the tool lists the files and folders it read in a depfile).
function(morvane_embed_assets target folder function)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cc)
  set(dep ${CMAKE_CURRENT_BINARY_DIR}/${target}.d)
  add_custom_command(
    OUTPUT ${out}
    COMMAND morvane_embed_assets ${folder} ${out} ${function} ${dep}
    DEPENDS morvane_embed_assets
    DEPFILE ${dep}
    COMMENT "Embedding the assets of ${folder}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC morvane_config)
endfunction()
