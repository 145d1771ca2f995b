# Cross-compiles the 32-bit Windows build (for old 32-bit Windows PCs) with Debian's mingw-w64,
# in the same way as the x86-64 build (cmake/mingw-w64.cmake); its tests run through Wine's
# 32-bit loader.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TOOLCHAIN_PREFIX i686-w64-mingw32)
set(TAVRO_WINE /usr/lib/wine/wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
