# Cross build for 64-bit Windows with Debian's mingw-w64 (g++ 12,
# x86_64-w64-mingw32). The -posix variant of the compiler is taken when
# present (its C++ run-time has std::thread and std::mutex, which
# GoogleTest's tests may use), else the -win32 one. The C++ and GCC
# run-times are linked in statically, so aliasidx.exe and aliasidx-check.exe
# run on a bare Windows with nothing but the system's own DLLs.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ALIASIDX_MINGW x86_64-w64-mingw32)

find_program(ALIASIDX_MINGW_CXX NAMES ${ALIASIDX_MINGW}-g++-posix ${ALIASIDX_MINGW}-g++-win32 ${ALIASIDX_MINGW}-g++)
if(NOT ALIASIDX_MINGW_CXX)
  message(FATAL_ERROR "no ${ALIASIDX_MINGW}-g++: apt-get install mingw-w64 g++-mingw-w64-x86-64-posix")
endif()
set(CMAKE_CXX_COMPILER ${ALIASIDX_MINGW_CXX})
# The C compiler of the same variant (GoogleTest's build enables C).
string(REGEX REPLACE "g\\+\\+(-[a-z0-9]+)?$" "gcc\\1" ALIASIDX_MINGW_CC ${ALIASIDX_MINGW_CXX})
set(CMAKE_C_COMPILER ${ALIASIDX_MINGW_CC})
set(CMAKE_RC_COMPILER ${ALIASIDX_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ALIASIDX_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 and later (CancelSynchronousIo and the rest of the host's calls).
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The cross-built tests run under Wine.
find_program(ALIASIDX_WINE NAMES wine wine64)
if(ALIASIDX_WINE)
  # Quiet: Wine's own diagnostics would mix with the tests' output.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEDEBUG=-all ${ALIASIDX_WINE})
endif()
