# Cross-compiling for the controller: 32-bit little-endian ARM Linux, hard-float EABI
# (Debian's armhf), with Debian's cross tool chain and the armhf libraries installed
# beside the native ones (multiarch). scripts/test-arm installs all of it.
#
#   cmake -S . -B build-arm -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# Where things are on a Debian build machine:
#   /usr/bin/arm-linux-gnueabihf-*        compilers and binutils (gcc-cross)
#   /usr/arm-linux-gnueabihf/             the tool chain's own C and C++ run time
#   /usr/lib/arm-linux-gnueabihf/         armhf packages' libraries, pkg-config and CMake files
#   /usr/include[/arm-linux-gnueabihf]    headers (shared by all architectures, or per triplet)
# Debian's cross compiler is built with the sysroot "/" and searches all of these by
# itself, so CMAKE_SYSROOT stays unset.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(HR31VNT_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${HR31VNT_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${HR31VNT_TRIPLET}-g++)
# Makes find_library and find_package look in lib/arm-linux-gnueabihf below each prefix.
set(CMAKE_LIBRARY_ARCHITECTURE ${HR31VNT_TRIPLET})

# Libraries, headers and packages come from the target's two roots only; programs
# (pkg-config, readelf, the emulator) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${HR31VNT_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The native pkg-config, reading the armhf packages' .pc files and nothing of the build
# machine's own architecture.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${HR31VNT_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Test programs (and gtest's discovery of their cases) run in user-mode emulation with the
# armhf packages' dynamic loader and C library (libc6:armhf, under /lib). The tool chain's
# own copy under /usr/arm-linux-gnueabihf is an older build: its loader, mixed with the
# newer libc.so.6 it would still find under /lib, crashes every program that starts a
# thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
