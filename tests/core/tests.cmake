# Stand-in modules for the host runner's tests: the first returns 1 (a new
# module waits in korvanesv.tmp), the second 5; "lines" logs texts with and
# without line ends; "waits" logs its texts and then runs for 20 s.
foreach(stub first second lines waits)
  add_library(host_stub_${stub} MODULE ${CMAKE_SOURCE_DIR}/tests/core/host_stubs/stub_module.c)
  set_target_properties(host_stub_${stub} PROPERTIES PREFIX "" C_VISIBILITY_PRESET hidden)
  target_include_directories(host_stub_${stub} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endforeach()
target_compile_definitions(host_stub_first PRIVATE STUB_TEXTS="first module\\n" STUB_CODE=1)
target_compile_definitions(host_stub_second PRIVATE STUB_TEXTS="second module\\n" STUB_CODE=5)
target_compile_definitions(host_stub_lines PRIVATE
  STUB_TEXTS="Carol: Please download client @ http://x/client","Carol has no client\\n","","two\\nlines","done\\n"
  STUB_CODE=4)
target_compile_definitions(host_stub_waits PRIVATE
  STUB_TEXTS="Error: Parsing game entries failed\\n","Client: Game full, client refused [wonId: 1 userId: 2]\\n","Init finished\\n","two\\nlines"
  STUB_CODE=3 STUB_WAIT_SECONDS=20)
add_dependencies(korvane_tests host_stub_first host_stub_second host_stub_lines host_stub_waits)
target_compile_definitions(korvane_tests PRIVATE
  KORVANE_HOST_STUB_FIRST="$<TARGET_FILE:host_stub_first>"
  KORVANE_HOST_STUB_SECOND="$<TARGET_FILE:host_stub_second>"
  KORVANE_HOST_STUB_LINES="$<TARGET_FILE:host_stub_lines>"
  KORVANE_HOST_STUB_WAITS="$<TARGET_FILE:host_stub_waits>")
