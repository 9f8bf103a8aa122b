# 32-bit Windows build with MinGW-w64 (posix threads), run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(GALVOR_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${GALVOR_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GALVOR_MINGW_PREFIX}-g++-posix)
set(CMAKE_FIND_ROOT_PATH /usr/${GALVOR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The runtime (libgcc, libstdc++, winpthread) is linked in, so that the DLL
# and the test programs need nothing but the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# Programs built here run under Wine, in a prefix of the build's own, with
# Wine's own messages off and no offer to install Mono or Gecko.
set(GALVOR_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(GALVOR_WINE_ENVIRONMENT
  WINEPREFIX=${GALVOR_WINE_PREFIX}
  WINEDEBUG=-all
  WINEDLLOVERRIDES=mscoree,mshtml=)
set(CMAKE_CROSSCOMPILING_EMULATOR env ${GALVOR_WINE_ENVIRONMENT} sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
