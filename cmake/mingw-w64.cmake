# Cross-compiling the engine, the network library and the core test for 64-bit Windows
# with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix: the POSIX thread model, which the
# core test's threads need), run under Wine (make windows-test).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The C++ runtime and the thread library linked in, so that the test runs without DLLs
# beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
find_program(QUILLON_WINE NAMES wine64 wine PATHS /usr/lib/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLON_WINE})
