# Installation and the Debian package (`cmake --build build --target package`):
# the program, its systemd units and their settings file, its manual page, the
# copyright file, the changelog and the maintainer scripts. Only the program's own files are
# installed, so a build of the server alone (BUILD_TESTING=OFF) packages it.
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)

# Debian's hardening flags, as dpkg-buildflags gives them with every hardening
# feature on (stack protector, fortify, format checks, relro, bindnow), for the
# program and the layer in every optimized build: what the tests run is what
# the package ships. dpkg-buildflags' -g, -O and prefix-map stay with the
# build type. Sanitizer builds keep their own instrumentation.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: the program is built without Debian's hardening flags")
elseif(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  function(debian_build_flags variable out)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${DPKG_BUILDFLAGS} --get ${variable}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^(-g|-O.*|-ffile-prefix-map=.*)$")
    set(${out} ${flags} PARENT_SCOPE)
  endfunction()
  debian_build_flags(CPPFLAGS hardening_cppflags)
  debian_build_flags(CXXFLAGS hardening_cxxflags)
  debian_build_flags(LDFLAGS hardening_ldflags)
  set(optimized $<NOT:$<CONFIG:Debug>>)  # fortify needs the optimizer
  foreach(target pal iocp_echo_core iocp_echo_resources iocp-echo)
    target_compile_options(${target} PRIVATE ${hardening_cxxflags}
      "$<${optimized}:${hardening_cppflags}>")
  endforeach()
  target_link_options(iocp-echo PRIVATE ${hardening_ldflags})
endif()

# The changelog's newest entry names the version being packaged.
file(STRINGS ${packaging_dir}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^iocp-echo \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry must be version ${PROJECT_VERSION}")
endif()

# Debian wants manual pages and changelogs compressed, without a time stamp.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(add_gzipped_file target source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${GZIP_PROGRAM} ${source} ${output}
    DEPENDS ${source} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
add_gzipped_file(iocp_echo_manual ${packaging_dir}/iocp-echo.1 ${PROJECT_BINARY_DIR}/iocp-echo.1.gz)
add_gzipped_file(iocp_echo_changelog ${packaging_dir}/changelog ${PROJECT_BINARY_DIR}/changelog.gz)

install(TARGETS iocp-echo RUNTIME DESTINATION bin)
install(FILES ${PROJECT_BINARY_DIR}/iocp-echo.1.gz DESTINATION share/man/man1)
install(FILES ${packaging_dir}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
  DESTINATION share/doc/iocp-echo)
# Prometheus alert rules and a Grafana dashboard, for the user to load.
install(FILES ${packaging_dir}/monitoring/iocp-echo-alerts.yml
  ${packaging_dir}/monitoring/iocp-echo-dashboard.json DESTINATION share/iocp-echo/monitoring)
# The service's settings, a conffile: an upgrade keeps the administrator's edits.
install(FILES ${packaging_dir}/default DESTINATION /etc/default RENAME iocp-echo)
# Debian 12 keeps system units under /lib, outside the /usr prefix.
install(FILES ${packaging_dir}/iocp-echo.service ${packaging_dir}/iocp-echo.socket
  DESTINATION /lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME iocp-echo)
set(CPACK_PACKAGE_CONTACT "iocp-echo developer <dev@iocp-echo.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP echo server built on an I/O completion port")
set(CPACK_PACKAGE_DESCRIPTION
  "iocp-echo echoes every block a client sends on TCP port 15000, built the\n\
way Windows servers are: one I/O completion port serviced by a pool of\n\
worker threads and fixed-block memory pools for up to 3000 clients. It runs\n\
on Linux on a platform layer of its own. A console starts and stops it; a\n\
status page shows byte rates and clients. The package runs it as a\n\
sandboxed systemd service.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies are those of the libraries the program links, as dpkg-shlibdeps
# finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Enable and start the service on installation, restart it on upgrade, stop it
# on removal, forget its enablement on purge (deb-systemd-helper and
# deb-systemd-invoke, of the essential init-system-helpers).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${packaging_dir}/postinst ${packaging_dir}/prerm ${packaging_dir}/postrm
  ${packaging_dir}/conffiles)
include(CPack)
