# Cross build for 64-bit Windows with Debian's MinGW-w64, posix-threads
# flavour (std::thread needs it; the win32 flavour has no <thread>):
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Debian: apt-get install g++-mingw-w64-x86-64-posix mingw-w64 wine64 wine
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw}-windres)

# Look for libraries and headers in the MinGW tree only, never in /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Statically linked, so that every .exe runs with nothing beside it: no
# libstdc++-6.dll, libgcc_s_seh-1.dll or libwinpthread-1.dll to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# ctest and gtest_discover_tests run the built programs under Wine, without
# a display and with a prefix of their own in the build folder. The first
# start creates the prefix and takes a few seconds; stop its server with
#   WINEPREFIX=build-win/wineprefix wineserver -k
find_program(MAPMORPH_WINE NAMES wine64 wine PATHS /usr/lib/wine)
set(MAPMORPH_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "The Wine prefix the tests run in")
if(MAPMORPH_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${MAPMORPH_WINEPREFIX} ${MAPMORPH_WINE})
endif()
