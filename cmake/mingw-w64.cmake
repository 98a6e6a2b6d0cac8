# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the POSIX thread model, so that
# std::thread and std::mutex work). Programs are linked statically, libstdc++ and winpthread
# included, so Wine (or Windows) needs no MinGW DLL next to them.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DWUX_WITH_QT=OFF \
#         -DWUX_GTEST_SOURCE_DIR=/usr/src/googletest
#
# tools/check-windows.sh does that, builds the engine's unit tests and runs them under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Lets CTest and gtest_discover_tests run the programs, when Wine is there.
find_program(WUX_WINE NAMES wine wine64)
if(WUX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WUX_WINE})
endif()
