# Server modules for the module reader's tests: the real library stripped
# as a package strips it, and PE files built at test time with the mingw-w64
# cross compilers (a DLL for i686 and for x86-64 that exports initialize
# and carries a version marker, and an i686 program). Without a cross
# compiler the PE cases are skipped.
set(module_dir ${CMAKE_BINARY_DIR}/server_modules)
find_program(KORVANE_STRIP strip)
if(KORVANE_STRIP)
  add_custom_command(
    OUTPUT ${module_dir}/stripped/${CMAKE_SHARED_LIBRARY_PREFIX}korvaneserver${CMAKE_SHARED_LIBRARY_SUFFIX}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${module_dir}/stripped
    COMMAND ${KORVANE_STRIP} -o ${module_dir}/stripped/$<TARGET_FILE_NAME:korvaneserver> $<TARGET_FILE:korvaneserver>
    DEPENDS korvaneserver
    COMMENT "Stripping a copy of the server library")
  add_custom_target(server_module_stripped DEPENDS
    ${module_dir}/stripped/${CMAKE_SHARED_LIBRARY_PREFIX}korvaneserver${CMAKE_SHARED_LIBRARY_SUFFIX})
  add_dependencies(korvane_tests server_module_stripped)
  target_compile_definitions(korvane_tests PRIVATE
    KORVANE_STRIPPED_LIBRARY_PATH="${module_dir}/stripped/$<TARGET_FILE_NAME:korvaneserver>")
endif()

find_program(KORVANE_MINGW32_GCC i686-w64-mingw32-gcc)
find_program(KORVANE_MINGW64_GCC x86_64-w64-mingw32-gcc)
if(KORVANE_MINGW32_GCC AND KORVANE_MINGW64_GCC AND NOT WIN32)
  set(pe_source ${CMAKE_SOURCE_DIR}/tests/update/fixtures/pe_server_module.c)
  set(pe_outputs ${module_dir}/pe/i686.dll ${module_dir}/pe/x86_64.dll ${module_dir}/pe/program.exe)
  add_custom_command(
    OUTPUT ${pe_outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${module_dir}/pe
    COMMAND ${KORVANE_MINGW32_GCC} -O1 -shared -s -o ${module_dir}/pe/i686.dll ${pe_source}
    COMMAND ${KORVANE_MINGW64_GCC} -O1 -shared -s -o ${module_dir}/pe/x86_64.dll ${pe_source}
    COMMAND ${KORVANE_MINGW32_GCC} -O1 -s -DFIXTURE_PROGRAM -o ${module_dir}/pe/program.exe ${pe_source}
    DEPENDS ${pe_source}
    COMMENT "Building PE server modules with the mingw-w64 cross compilers")
  add_custom_target(server_module_pe DEPENDS ${pe_outputs})
  add_dependencies(korvane_tests server_module_pe)
  target_compile_definitions(korvane_tests PRIVATE KORVANE_PE_MODULE_DIR="${module_dir}/pe")
else()
  message(STATUS "mingw-w64 cross compilers not found: the PE server module cases are skipped")
endif()
