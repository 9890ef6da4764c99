# Included by every component that compiles a folder of web assets into a target (the shell's
# tests, the desktop application's UI); components are added in name order, so each includes it.
# webshell_embed_assets(<target> DIR <folder> NAME <c++ identifier>)
# Adds to <target> a generated source defining `std::shared_ptr<const webshell::AssetProvider>
# <NAME>()` over every file of <folder>.
function(webshell_embed_assets target)
  cmake_parse_arguments(ARG "" "DIR;NAME" "" ${ARGN})
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS "${ARG_DIR}/*")
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_assets.cpp")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND webshell-embed "${ARG_DIR}" "${_out}" "${ARG_NAME}"
    DEPENDS webshell-embed ${_files}
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()
