# The demo round through korvane-host: a server library whose settings come
# from the environment (tests/sim/round_library).
add_library(korvane_round_library MODULE ${CMAKE_SOURCE_DIR}/tests/sim/round_library/round_library.cpp)
target_include_directories(korvane_round_library PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(korvane_round_library PRIVATE ${KORVANE_WARNINGS})
target_link_libraries(korvane_round_library PRIVATE -Wl,--whole-archive korvane_static -Wl,--no-whole-archive
                      -Wl,--exclude-libs,ALL)
add_dependencies(korvane_tests korvane_round_library)
target_compile_definitions(korvane_tests PRIVATE
  KORVANE_ROUND_LIBRARY_PATH="$<TARGET_FILE:korvane_round_library>")
