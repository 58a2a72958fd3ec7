# Each folder of src/ is one library of the layer stack
#   os < base < net < store < update < filesystem < config < user < platform
#      < (Windows subsystems) < app
# and a library sees only its own headers and those of the libraries it links.
# Its include root holds a single link, <build>/layers/<folder>/<folder> ->
# src/<folder>, so "store/package_file.h" resolves only for targets that link
# loader_store: an include from a higher layer fails to compile.
function(loader_layer_includes target folder)
  set(root ${CMAKE_BINARY_DIR}/layers/${folder})
  if(NOT EXISTS ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
