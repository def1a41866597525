# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the POSIX thread model
# variant, g++-mingw-w64-x86-64-posix). Used by scripts/build-windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(E2R_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${E2R_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${E2R_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${E2R_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${E2R_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything linked in: the executables need no DLL beyond those Windows ships.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
