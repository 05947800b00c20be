# 64-bit Windows, for running the Windows code under wine64 where a 32-bit
# Wine cannot run. The shipped product is the i686 build.
set(LAUNCHER_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
