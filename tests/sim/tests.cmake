# The demo round through korvane-host: a server library whose settings come
# from the environment (tests/sim/round_library).
# The same of version 1015: the real, loadable new module a self-update
# installs.
foreach(round korvane_round_library korvane_round_library_1015)
  add_library(${round} MODULE ${CMAKE_SOURCE_DIR}/tests/sim/round_library/round_library.cpp)
  target_include_directories(${round} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${round} PRIVATE ${KORVANE_WARNINGS})
  target_link_libraries(${round} PRIVATE -Wl,--whole-archive korvane_static -Wl,--no-whole-archive
                        -Wl,--exclude-libs,ALL)
  add_dependencies(korvane_tests ${round})
endforeach()
target_compile_definitions(korvane_round_library_1015 PRIVATE ROUND_SERVER_VERSION=1015)
target_compile_definitions(korvane_tests PRIVATE
  KORVANE_ROUND_LIBRARY_PATH="$<TARGET_FILE:korvane_round_library>"
  KORVANE_ROUND_LIBRARY_1015_PATH="$<TARGET_FILE:korvane_round_library_1015>")
