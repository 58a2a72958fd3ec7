# The embedded configuration package is made at build time by vpak running on
# the build machine:
#   - in a native build, by the tree's own vpak target;
#   - with -DLOADER_HOST_VPAK=/path/to/vpak, by that program;
#   - in a cross build otherwise, by a vpak built in a nested native build of
#     this tree (build/<preset>/host-tools, configured with
#     LOADER_HOST_TOOLS_ONLY=ON: the layers up to the facade, vpak and the
#     reference update server, which the engine's tests run under Wine).
set(LOADER_HOST_VPAK "" CACHE FILEPATH "vpak built for the build machine; empty: make one")

if(LOADER_HOST_VPAK)
  set(LOADER_VPAK_COMMAND ${LOADER_HOST_VPAK})
  set(LOADER_VPAK_DEPENDS)
elseif(NOT CMAKE_CROSSCOMPILING)
  set(LOADER_VPAK_COMMAND $<TARGET_FILE:vpak>)
  set(LOADER_VPAK_DEPENDS vpak)
else()
  include(ExternalProject)
  set(host_dir ${CMAKE_BINARY_DIR}/host-tools)
  # The statistics collector too: the demo reports to it and shows its page,
  # and the 64-bit chain test runs it beside the loader under Wine.
  set(host_targets vpak update-server)
  set(host_byproducts ${host_dir}/tools/vpak/vpak ${host_dir}/tools/update-server/update-server)
  set(host_stats_server OFF)
  if(LOADER_STATS_SERVER)
    set(host_stats_server ON)
    list(APPEND host_targets stats-server)
    list(APPEND host_byproducts ${host_dir}/tools/stats-server/stats-server)
    set(LOADER_HOST_STATS_SERVER ${host_dir}/tools/stats-server/stats-server)
  endif()
  ExternalProject_Add(host_vpak
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${host_dir}
    CMAKE_ARGS -DLOADER_HOST_TOOLS_ONLY=ON -DLOADER_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
               -DCMAKE_C_COMPILER=cc -DCMAKE_CXX_COMPILER=c++ -DLOADER_STATS_SERVER=${host_stats_server}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${host_dir} --target ${host_targets}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${host_byproducts})
  set(LOADER_VPAK_COMMAND ${host_dir}/tools/vpak/vpak)
  set(LOADER_VPAK_DEPENDS host_vpak)
  set(LOADER_HOST_UPDATE_SERVER ${host_dir}/tools/update-server/update-server)
endif()

# The default skin: resources/skin/make_skin.py draws every picture of the
# launcher into <build>/generated/skin at build time. It needs Python with
# Pillow (Debian's python3-pil, installed by scripts/setup).
set(LOADER_SKIN_DIR ${CMAKE_BINARY_DIR}/generated/skin)
set(LOADER_SKIN_SCRIPT ${CMAKE_SOURCE_DIR}/resources/skin/make_skin.py)
find_program(LOADER_SKIN_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT LOADER_SKIN_PYTHON)
  find_program(LOADER_SKIN_PYTHON NAMES python3 REQUIRED)
endif()
execute_process(COMMAND ${LOADER_SKIN_PYTHON} ${LOADER_SKIN_SCRIPT} --list
                OUTPUT_VARIABLE skin_names OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE skin_listed)
if(NOT skin_listed EQUAL 0)
  message(FATAL_ERROR "${LOADER_SKIN_SCRIPT} --list failed")
endif()
string(REPLACE "\n" ";" skin_names "${skin_names}")
set(LOADER_SKIN_IMAGES)
foreach(image ${skin_names})
  list(APPEND LOADER_SKIN_IMAGES ${LOADER_SKIN_DIR}/${image})
endforeach()
add_custom_command(OUTPUT ${LOADER_SKIN_IMAGES}
  COMMAND ${LOADER_SKIN_PYTHON} ${LOADER_SKIN_SCRIPT} ${LOADER_SKIN_DIR}
  DEPENDS ${LOADER_SKIN_SCRIPT}
  COMMENT "Drawing the default launcher skin"
  VERBATIM)
add_custom_target(loader_skin DEPENDS ${LOADER_SKIN_IMAGES})

# loader_config_resource(NAME SOURCE_DIR OUT_RC [WITH_SKIN] [TARGETS target...]):
# packs SOURCE_DIR (scrambled, LZMA where it shrinks), with the default skin's
# pictures beside its files when WITH_SKIN is given and the files the TARGETS
# build (under their own names), into NAME.pak and writes NAME.rc, which holds
# the loader's resources and the package as resource "CONFIG" 133.
function(loader_config_resource name source_dir out_rc)
  cmake_parse_arguments(P "WITH_SKIN" "" "TARGETS" ${ARGN})
  set(generated ${CMAKE_BINARY_DIR}/generated)
  set(pak ${generated}/${name}.pak)
  set(rc ${generated}/${name}.rc)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${source_dir}/*)
  if(P_WITH_SKIN OR P_TARGETS)
    set(stage ${generated}/${name}_package)
    set(extra_copies)
    set(extra_depends)
    if(P_WITH_SKIN)
      list(APPEND extra_copies COMMAND ${CMAKE_COMMAND} -E copy ${LOADER_SKIN_IMAGES} ${stage})
      list(APPEND extra_depends ${LOADER_SKIN_IMAGES})
    endif()
    foreach(target ${P_TARGETS})
      list(APPEND extra_copies COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${stage})
      list(APPEND extra_depends ${target})
    endforeach()
    add_custom_command(OUTPUT ${pak}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${source_dir} ${stage}
      ${extra_copies}
      COMMAND ${LOADER_VPAK_COMMAND} create -c lzma -s ${pak} ${stage}
      DEPENDS ${inputs} ${extra_depends} ${LOADER_VPAK_DEPENDS}
      COMMENT "Packing ${source_dir} and the built files into ${name}.pak"
      VERBATIM)
  else()
    add_custom_command(OUTPUT ${pak}
      COMMAND ${LOADER_VPAK_COMMAND} create -c lzma -s ${pak} ${source_dir}
      DEPENDS ${inputs} ${LOADER_VPAK_DEPENDS}
      COMMENT "Packing ${source_dir} into ${name}.pak"
      VERBATIM)
  endif()
  file(CONFIGURE OUTPUT ${rc} CONTENT
"#include \"${CMAKE_SOURCE_DIR}/resources/loader.rc\"
IDR_CONFIG_PACKAGE CONFIG \"${pak}\"
")
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS
    "${pak};${CMAKE_SOURCE_DIR}/resources/loader.ico;${CMAKE_SOURCE_DIR}/resources/age_tip_dialog.rc")
  set(${out_rc} ${rc} PARENT_SCOPE)
endfunction()
