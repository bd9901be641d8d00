# Cross build for 64-bit Windows with Debian's mingw-w64 (x86_64): the test
# build of the same sources for machines that run no 32-bit code, never
# shipped. Posix threads and static runtimes, as the i686 build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(KORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
