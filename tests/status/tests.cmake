# The status page's end-to-end test saves the browser's screenshot under the
# build tree (a CI artefact).
target_compile_definitions(korvane_tests PRIVATE KORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
