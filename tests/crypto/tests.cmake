# Real 32-bit PE modules for the module checksum tests, built at test time
# with the mingw-w64 cross compiler: one module linked at two image bases,
# and the same module with its relocation directory removed. Without the
# cross compiler the tests run on the committed fixtures only.
find_program(KORVANE_MINGW_GCC i686-w64-mingw32-gcc)
find_program(KORVANE_MINGW_OBJCOPY i686-w64-mingw32-objcopy)
if(KORVANE_MINGW_GCC AND KORVANE_MINGW_OBJCOPY)
  set(pe_dir ${CMAKE_BINARY_DIR}/crypto_pe)
  set(pe_source ${CMAKE_SOURCE_DIR}/tests/crypto/fixtures/module.c)
  # No C runtime, no timestamp, no symbols: the files differ only where the
  # image base shows.
  set(pe_flags -O1 -shared -nostdlib -s -Wl,--entry=_fixture_entry@12 -Wl,--no-insert-timestamp)
  add_custom_command(
    OUTPUT ${pe_dir}/base1/module.dll ${pe_dir}/base2/module.dll ${pe_dir}/noreloc/module.dll
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pe_dir}/base1 ${pe_dir}/base2 ${pe_dir}/noreloc
    COMMAND ${KORVANE_MINGW_GCC} ${pe_flags} -Wl,--image-base=0x10000000
            -o ${pe_dir}/base1/module.dll ${pe_source} -lkernel32
    COMMAND ${KORVANE_MINGW_GCC} ${pe_flags} -Wl,--image-base=0x20000000
            -o ${pe_dir}/base2/module.dll ${pe_source} -lkernel32
    COMMAND ${KORVANE_MINGW_OBJCOPY} -R .reloc ${pe_dir}/base1/module.dll
            ${pe_dir}/noreloc/module.dll
    DEPENDS ${pe_source}
    COMMENT "Building PE fixtures with ${KORVANE_MINGW_GCC}")
  add_custom_target(crypto_pe_fixtures DEPENDS
    ${pe_dir}/base1/module.dll ${pe_dir}/base2/module.dll ${pe_dir}/noreloc/module.dll)
  add_dependencies(korvane_tests crypto_pe_fixtures)
  target_compile_definitions(korvane_tests PRIVATE KORVANE_CRYPTO_PE_DIR="${pe_dir}")
else()
  message(STATUS "i686-w64-mingw32-gcc not found: module checksum tests use the committed fixtures")
endif()
