# 64-bit Windows build of the same tree. It exists for the tests: kernels
# without ia32 emulation cannot run 32-bit Wine at speed, and this build runs
# every portable and Windows test under 64-bit Wine instead. The product stays
# the 32-bit build (mingw-i686.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LOADER_MINGW x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
