# The publisher's tool: run as a program, its trees checked with the
# server's own parsers and signature check. Its modules are real libraries:
# small Linux shared objects of versions 1015 and 1016 built here, and the
# PE DLLs of the module reader's tests when the cross compilers are there.
if(TARGET korvane-publish)
  target_sources(korvane_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/tools/publish_tool_test.cpp)
  target_link_libraries(korvane_tests PRIVATE korvane_publish_lib)
  target_compile_definitions(korvane_tests PRIVATE
    KORVANE_PUBLISH_PATH="$<TARGET_FILE:korvane-publish>")
  add_dependencies(korvane_tests korvane-publish)
  set(publish_modules ${CMAKE_BINARY_DIR}/publish_modules)
  set(elf_source ${CMAKE_SOURCE_DIR}/tests/tools/fixtures/elf_module.c)
  add_custom_command(
    OUTPUT ${publish_modules}/linux-1015.so ${publish_modules}/linux-1016.so
    COMMAND ${CMAKE_COMMAND} -E make_directory ${publish_modules}
    COMMAND ${CMAKE_C_COMPILER} -O1 -shared -fPIC -s -DFIXTURE_VERSION=1015
            -o ${publish_modules}/linux-1015.so ${elf_source}
    COMMAND ${CMAKE_C_COMPILER} -O1 -shared -fPIC -s -DFIXTURE_VERSION=1016
            -o ${publish_modules}/linux-1016.so ${elf_source}
    DEPENDS ${elf_source}
    COMMENT "Building Linux server modules for the publishing tests")
  add_custom_target(publish_modules DEPENDS ${publish_modules}/linux-1015.so)
  add_dependencies(korvane_tests publish_modules)
  target_compile_definitions(korvane_tests PRIVATE KORVANE_PUBLISH_MODULE_DIR="${publish_modules}")
endif()
