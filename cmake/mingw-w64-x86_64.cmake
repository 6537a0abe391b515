# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (GCC, POSIX threads) against the
# libraries that tools/build-windows-deps.sh builds, and runs what it builds under Wine through
# tools/wine-run.sh (ctest, add_custom_command with a target's executable).
#   cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DVANTRO_WINDOWS_DEPS="$(bash tools/build-windows-deps.sh)"
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The dependency folder comes from the command line or the environment; CMake hands it on to the
# projects that check the compiler.
if(NOT VANTRO_WINDOWS_DEPS AND DEFINED ENV{VANTRO_WINDOWS_DEPS})
  set(VANTRO_WINDOWS_DEPS "$ENV{VANTRO_WINDOWS_DEPS}")
endif()
if(NOT VANTRO_WINDOWS_DEPS OR NOT EXISTS "${VANTRO_WINDOWS_DEPS}/versions.txt")
  message(FATAL_ERROR "VANTRO_WINDOWS_DEPS must name the folder that tools/build-windows-deps.sh "
                      "prints (now: \"${VANTRO_WINDOWS_DEPS}\")")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTRO_WINDOWS_DEPS)

# Headers and libraries come from the dependency folder and mingw-w64's own tree only, never from
# the build machine's /usr/include or its Linux libraries (the folder's boost/ and nlohmann/ are the
# header-only libraries alone). Programs (perl, pkg-config) are the build machine's.
set(CMAKE_FIND_ROOT_PATH "${VANTRO_WINDOWS_DEPS}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR "${VANTRO_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(BOOST_ROOT "${VANTRO_WINDOWS_DEPS}")
set(Boost_NO_SYSTEM_PATHS TRUE)
set(Boost_NO_BOOST_CMAKE TRUE)
# pkg-config reads the dependency folder's .pc files and nothing of the build machine.
set(ENV{PKG_CONFIG_LIBDIR} "${VANTRO_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Windows 10 is the oldest system the programs run on. Every executable carries its C and C++
# runtimes (libgcc, libstdc++, winpthreads), so it needs no mingw-w64 DLL beside it.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

get_filename_component(_vantro_wine_run "${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run.sh" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_vantro_wine_run}")
