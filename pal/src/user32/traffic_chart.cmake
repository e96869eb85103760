# POSIX side. The chart library is Debian's Chart.js (libjs-chart.js), put
# into the program at build time so the status page needs no network.
find_file(CHART_JS chart.min.js PATHS /usr/share/javascript/chart.js NO_DEFAULT_PATH REQUIRED)
set(chart_library_cpp ${CMAKE_CURRENT_BINARY_DIR}/chart-library.cpp)
add_custom_command(
  OUTPUT ${chart_library_cpp}
  COMMAND ${CMAKE_COMMAND} -DIN=${CHART_JS} -DOUT=${chart_library_cpp} -DNAME=k_szChartLibraryJs
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake
  DEPENDS ${CHART_JS} ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake
  COMMENT "Embedding Chart.js"
  VERBATIM)
target_sources(pal PRIVATE ${chart_library_cpp})
