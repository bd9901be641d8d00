# korvane-soak: the whole server for hours of server time against the
# doubles (scripts/soak.sh runs it). Linux only: it reads its memory and the
# main thread's CPU time from /proc.
if(NOT WIN32)
  add_executable(korvane-soak ${CMAKE_SOURCE_DIR}/tests/soak/soak_main.cpp)
  target_compile_options(korvane-soak PRIVATE ${KORVANE_WARNINGS})
  target_link_libraries(korvane-soak PRIVATE korvane_sim korvane_static)
  target_compile_definitions(korvane-soak PRIVATE KORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
