# Cross toolchain for the product: 32-bit Windows with mingw-w64's posix thread
# model (its libstdc++ has std::thread and std::mutex).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(LOADER_MINGW i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
