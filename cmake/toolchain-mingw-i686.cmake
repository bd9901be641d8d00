# Cross build for 32-bit Windows with Debian's mingw-w64 (i686), the shipped
# DLL and host. The posix thread model of the compiler gives std::thread and
# std::mutex; the runtimes it needs are linked statically (see CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KORVANE_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
