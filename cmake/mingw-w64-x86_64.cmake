# Cross-compiles for Windows x86-64 with Debian's mingw-w64 (package g++-mingw-w64-x86-64-posix).
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Build as Release or RelWithDebInfo: at -O0 a static libstdc++ and C++23 code that compares typeid
# fail to link (std::type_info::operator== defined twice).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(kav_mingw x86_64-w64-mingw32)

# The -posix variants: std::thread and std::mutex need the winpthreads threading model, which the
# default (win32) variant of g++ 12 does not provide.
set(CMAKE_C_COMPILER ${kav_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kav_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${kav_mingw}-windres)

# Headers and libraries come from the mingw sysroot alone: the host's /usr/include holds glibc's
# headers, which would shadow the target's. Programs (wine, code generators) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${kav_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Fully static executables, so that neither Wine nor a user's machine needs the mingw runtime DLLs
# (libstdc++-6, libgcc_s_seh-1, libwinpthread-1) beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the test executables through Wine.
find_program(KAV_WINE wine)
if(KAV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KAV_WINE}")
endif()
