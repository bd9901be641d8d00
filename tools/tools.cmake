# korvane-publish, the publisher's tool (Linux only): its keys, signatures
# and release trees. Installed beside korvane-host, and so in the package.
if(WIN32)
  return()
endif()
include(GNUInstallDirs)
add_library(korvane_publish_lib STATIC ${CMAKE_SOURCE_DIR}/tools/publish.cpp)
target_include_directories(korvane_publish_lib PUBLIC ${CMAKE_SOURCE_DIR}/tools)
target_compile_options(korvane_publish_lib PRIVATE ${KORVANE_WARNINGS})
target_link_libraries(korvane_publish_lib PUBLIC korvane_static)
add_executable(korvane-publish ${CMAKE_SOURCE_DIR}/tools/korvane_publish.cpp)
target_compile_options(korvane-publish PRIVATE ${KORVANE_WARNINGS})
target_link_libraries(korvane-publish PRIVATE korvane_publish_lib)
install(TARGETS korvane-publish RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
