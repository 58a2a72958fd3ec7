# Cross toolchain for the product: 32-bit Windows with mingw-w64's posix thread
# model (its libstdc++ has std::thread and std::mutex). Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(LOADER_MINGW i686-w64-mingw32)
set(CMAKE_C_COMPILER ${LOADER_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LOADER_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${LOADER_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${LOADER_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
