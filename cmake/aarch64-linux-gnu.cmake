# Cross-compiles the Linux arm64 build with Debian's aarch64 cross compiler against the arm64
# multiarch libraries (libsdl2-dev:arm64 and friends in /usr/lib/aarch64-linux-gnu). On an arm64
# machine the native build is used instead and this file is not needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TOOLCHAIN_PREFIX aarch64-linux-gnu)
set(CMAKE_C_COMPILER   ${TOOLCHAIN_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TOOLCHAIN_PREFIX})
# Libraries and headers come from the cross libc and from the multiarch folders of /usr; the
# build tools (pkg-config, cmake's own) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TOOLCHAIN_PREFIX}/pkgconfig:/usr/share/pkgconfig)
# ctest runs the test programs through user-mode emulation. The arm64 loader and libraries are
# the multiarch ones installed beside the build machine's own (libc6:arm64 comes with the -dev
# packages), so no -L prefix: with -L /usr/aarch64-linux-gnu the cross loader would be paired
# with the multiarch libc of another build, and the first thread a program starts never runs.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
