# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX thread model, which
# std::thread and std::mutex need with GCC 12).
#   cmake -S src/launcher/win32 -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TALVIK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TALVIK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALVIK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TALVIK_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TALVIK_MINGW_PREFIX})
# The libraries scripts/windows-deps.sh built (`make windows` passes their prefix).
if(TALVIK_WIN_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${TALVIK_WIN_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
