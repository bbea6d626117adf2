# Cross-build for 64-bit Windows with Debian's mingw-w64 (scripts/setup-windows.sh installs it):
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The tests run under wine, in the prefix that scripts/setup-windows.sh prepares.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: the win32 one has no std::thread or std::mutex.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static, so a program imports only system DLLs. A function that falls off its end without
# returning crashed under wine: make that an error, not a warning.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Windows 10 is the oldest system the program is for.
set(CMAKE_C_FLAGS_INIT "-Werror=return-type -D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-Werror=return-type -D_WIN32_WINNT=0x0A00")

# Tests run under wine in the tests' own prefix; the program's own messages are all that is shown.
get_filename_component(qm_default_prefix "${CMAKE_CURRENT_LIST_DIR}/../.tools/windows/prefix" ABSOLUTE)
set(QM_WINE_PREFIX "${qm_default_prefix}" CACHE PATH "Wine prefix the tests run in")
# The output goes through a file (tests/windows/wine-run.sh): processes a test leaves running on
# purpose would otherwise hold ctest's pipe open.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEPREFIX=${QM_WINE_PREFIX} WINEDEBUG=-all
    ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run.sh)
