# 64-bit Windows build of the same tree. It exists for the tests: kernels
# without ia32 emulation cannot run 32-bit Wine at speed, and this build runs
# every portable and Windows test under 64-bit Wine instead. The product stays
# the 32-bit build (mingw-i686.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LOADER_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LOADER_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LOADER_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${LOADER_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${LOADER_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
