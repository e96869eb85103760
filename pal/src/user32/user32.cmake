# POSIX side. The user32 area of the layer: the status page's HTTP library and
# the dialog templates, generated at build time from the program's .rc file.

# Debian's libmicrohttpd serves the status page.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
target_link_libraries(pal PRIVATE PkgConfig::MICROHTTPD)
# /metrics names the program's version (iocp_echo_build_info).
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/traffic_metrics.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS IOCP_ECHO_VERSION="${PROJECT_VERSION}")

# rc2table reads the DIALOGEX subset of the .rc (and the header it includes)
# and fails the build on anything else.
add_executable(rc2table ${CMAKE_CURRENT_SOURCE_DIR}/tools/rc2table.cpp)

set(iocp_echo_rc ${PROJECT_SOURCE_DIR}/res/iocp-echo.rc)
set(iocp_echo_table ${CMAKE_CURRENT_BINARY_DIR}/iocp-echo-resources.cpp)
add_custom_command(
  OUTPUT ${iocp_echo_table}
  COMMAND rc2table ${iocp_echo_rc} ${iocp_echo_table}
  DEPENDS rc2table ${iocp_echo_rc} ${PROJECT_SOURCE_DIR}/res/resource.h
  COMMENT "Generating dialog templates from iocp-echo.rc"
  VERBATIM)

# The program's own resources: an object library, so the table's static
# registration is always linked in, as the windres object is on Windows.
add_library(iocp_echo_resources OBJECT ${iocp_echo_table})
target_include_directories(iocp_echo_resources PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(iocp_echo_resources PUBLIC pal)
include(${CMAKE_CURRENT_LIST_DIR}/traffic_chart.cmake)
