# The shipped build: 32-bit Windows. SSE2 arithmetic, so that single-precision
# progress figures come out as on x86-64, not with the x87 unit's excess precision.
set(LAUNCHER_MINGW_ARCH i686)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
