# The publisher's tool: run as a program, its trees checked with the
# server's own parsers and signature check.
if(TARGET korvane-publish)
  target_sources(korvane_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/tools/publish_tool_test.cpp)
  target_compile_definitions(korvane_tests PRIVATE
    KORVANE_PUBLISH_PATH="$<TARGET_FILE:korvane-publish>")
  add_dependencies(korvane_tests korvane-publish)
endif()
