# Stand-in modules for the host runner's tests: the first returns 1 (a new
# module waits in korvanesv.tmp), the second (version 1016) 5; "lines" logs
# texts with and without line ends; "waits" logs its texts and then runs for
# 20 s. Modules of version 1016 for the self-update's trial: "starts" says
# its version and "Init finished"; "fails" stops with 2 before it; "stale"
# carries 1016 but says 1014, as the old image would; "current" runs as
# version 1016 and returns 1.
foreach(stub first second lines waits starts fails stale current)
  add_library(host_stub_${stub} MODULE ${CMAKE_SOURCE_DIR}/tests/core/host_stubs/stub_module.c)
  set_target_properties(host_stub_${stub} PROPERTIES PREFIX "" C_VISIBILITY_PRESET hidden)
  target_include_directories(host_stub_${stub} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endforeach()
target_compile_definitions(host_stub_first PRIVATE STUB_TEXTS="first module\\n" STUB_CODE=1)
target_compile_definitions(host_stub_second PRIVATE STUB_TEXTS="second module\\n" STUB_CODE=5 STUB_VERSION="1016")
target_compile_definitions(host_stub_starts PRIVATE
  STUB_TEXTS="Welcome to Korvane Server [version: 1016]\\n","Init finished\\n" STUB_CODE=5 STUB_VERSION="1016")
target_compile_definitions(host_stub_fails PRIVATE
  STUB_TEXTS="Welcome to Korvane Server [version: 1016]\\n","Error: Parsing game entries failed\\n" STUB_CODE=2
  STUB_VERSION="1016")
target_compile_definitions(host_stub_current PRIVATE
  STUB_TEXTS="Welcome to Korvane Server [version: 1016]\\n" STUB_CODE=1 STUB_VERSION="1016")
target_compile_definitions(host_stub_stale PRIVATE
  STUB_TEXTS="Welcome to Korvane Server [version: 1014]\\n","Init finished\\n" STUB_CODE=5 STUB_VERSION="1016")
target_compile_definitions(host_stub_lines PRIVATE
  STUB_TEXTS="Carol: Please download client @ http://x/client","Carol has no client\\n","","two\\nlines","done\\n"
  STUB_CODE=4)
target_compile_definitions(host_stub_waits PRIVATE
  STUB_TEXTS="Error: Parsing game entries failed\\n","Client: Game full, client refused [wonId: 1 userId: 2]\\n","Init finished\\n","two\\nlines"
  STUB_CODE=3 STUB_WAIT_SECONDS=20)
add_dependencies(korvane_tests host_stub_first host_stub_second host_stub_lines host_stub_waits host_stub_starts
  host_stub_fails host_stub_stale host_stub_current)
target_compile_definitions(korvane_tests PRIVATE
  KORVANE_HOST_STUB_FIRST="$<TARGET_FILE:host_stub_first>"
  KORVANE_HOST_STUB_SECOND="$<TARGET_FILE:host_stub_second>"
  KORVANE_HOST_STUB_LINES="$<TARGET_FILE:host_stub_lines>"
  KORVANE_HOST_STUB_WAITS="$<TARGET_FILE:host_stub_waits>"
  KORVANE_HOST_STUB_STARTS="$<TARGET_FILE:host_stub_starts>"
  KORVANE_HOST_STUB_FAILS="$<TARGET_FILE:host_stub_fails>"
  KORVANE_HOST_STUB_STALE="$<TARGET_FILE:host_stub_stale>"
  KORVANE_HOST_STUB_CURRENT="$<TARGET_FILE:host_stub_current>")
