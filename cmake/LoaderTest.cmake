# loader_add_test(NAME SOURCES src... LIBS lib...)
#
# Natively every GoogleTest case is its own ctest entry. In the win32 build the
# whole executable is one entry: each entry starts Wine, and starting it once
# per case would cost minutes.
function(loader_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} loader_gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    # One run of Wine per entry: it starts in a fresh prefix of its own.
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 ENVIRONMENT_MODIFICATION LOADER_WINE_FRESH=set:1)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                         PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# loader_own_wine_prefixes()
#
# Gives every test of the calling folder a Wine prefix of its own under
# build/<preset>/wineprefixes, copied from the booted template by
# scripts/wine-run. Tests with their own prefixes also have their own
# wineservers, hence their own Windows desktops: one test looking for a
# window by its class cannot find another's, so the Windows tests can run
# side by side. Call it at the end of a folder that adds Windows tests.
function(loader_own_wine_prefixes)
  if(NOT CMAKE_CROSSCOMPILING)
    return()
  endif()
  get_directory_property(tests TESTS)
  foreach(test ${tests})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                 WINEPREFIX=set:${CMAKE_BINARY_DIR}/wineprefixes/${test})
  endforeach()
endfunction()
