# Cross-compiles for Windows x64 with Debian's mingw-w64 compilers, the
# posix-threads variant (std::thread and std::mutex need it), and runs what
# the build runs (tests, gtest discovery, try_run) under Wine through
# scripts/wine-run.sh. FFmpeg comes from a prefix made by
# scripts/build-win-ffmpeg.sh, given as CAPMUX_FFMPEG_PREFIX (a CMake or an
# environment variable):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DCAPMUX_FFMPEG_PREFIX="$(scripts/build-win-ffmpeg.sh --print-prefix test)"
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CAPMUX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CAPMUX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CAPMUX_MINGW_TRIPLET}-g++-posix)
# CMake guesses binutils from the compiler's name, which the -posix suffix
# defeats; the host's own would not do for PE objects.
find_program(CMAKE_RC_COMPILER ${CAPMUX_MINGW_TRIPLET}-windres REQUIRED)
find_program(CMAKE_AR ${CAPMUX_MINGW_TRIPLET}-ar REQUIRED)
find_program(CMAKE_RANLIB ${CAPMUX_MINGW_TRIPLET}-ranlib REQUIRED)
find_program(CMAKE_NM ${CAPMUX_MINGW_TRIPLET}-nm)
find_program(CMAKE_OBJDUMP ${CAPMUX_MINGW_TRIPLET}-objdump)
find_program(CMAKE_STRIP ${CAPMUX_MINGW_TRIPLET}-strip)

if(NOT CAPMUX_FFMPEG_PREFIX AND DEFINED ENV{CAPMUX_FFMPEG_PREFIX})
  set(CAPMUX_FFMPEG_PREFIX "$ENV{CAPMUX_FFMPEG_PREFIX}")
endif()
# try_compile projects read this file again; they need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CAPMUX_FFMPEG_PREFIX)

# Libraries, headers and packages only from the mingw sysroot and the FFmpeg
# prefix, never the host's; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${CAPMUX_MINGW_TRIPLET} ${CAPMUX_FFMPEG_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's .pc files (their paths are absolute) and none
# of the host's.
if(CAPMUX_FFMPEG_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${CAPMUX_FFMPEG_PREFIX}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${CAPMUX_MINGW_TRIPLET}/lib/pkgconfig")
endif()
unset(ENV{PKG_CONFIG_PATH})

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
if(CAPMUX_FFMPEG_PREFIX)
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR --dll-dir "${CAPMUX_FFMPEG_PREFIX}/bin")
endif()
