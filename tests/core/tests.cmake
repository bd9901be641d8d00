# Two stand-in modules for the host runner's install test: the first returns
# 1 (a new module waits in korvanesv.tmp), the second 5.
foreach(stub first second)
  add_library(host_stub_${stub} MODULE ${CMAKE_SOURCE_DIR}/tests/core/host_stubs/stub_module.c)
  set_target_properties(host_stub_${stub} PROPERTIES PREFIX "" C_VISIBILITY_PRESET hidden)
endforeach()
target_compile_definitions(host_stub_first PRIVATE STUB_TEXT="first module\\n" STUB_CODE=1)
target_compile_definitions(host_stub_second PRIVATE STUB_TEXT="second module\\n" STUB_CODE=5)
add_dependencies(korvane_tests host_stub_first host_stub_second)
target_compile_definitions(korvane_tests PRIVATE
  KORVANE_HOST_STUB_FIRST="$<TARGET_FILE:host_stub_first>"
  KORVANE_HOST_STUB_SECOND="$<TARGET_FILE:host_stub_second>")
