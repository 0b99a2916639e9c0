# Cross-compiling for 64-bit Windows with mingw-w64 (POSIX threads, so that
# std::thread and friends work as on Linux). The prefix of the cross-built
# libraries (Qt, OpenSSL, libssh2, curl, GoogleTest) comes from the
# environment, so that try_compile's nested projects see it as well;
# scripts/windows sets it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(WENDLEMOOR_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${WENDLEMOOR_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WENDLEMOOR_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${WENDLEMOOR_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${WENDLEMOOR_MINGW})
if(DEFINED ENV{WENDLEMOOR_WIN_PREFIX})
  list(PREPEND CMAKE_FIND_ROOT_PATH $ENV{WENDLEMOOR_WIN_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables and test discovery run under Wine.
if(DEFINED ENV{WENDLEMOOR_WINE})
  set(CMAKE_CROSSCOMPILING_EMULATOR $ENV{WENDLEMOOR_WINE})
endif()
