# Two copies of the real program watching each other over the internet path, with the
# signalling service and coturn on 127.0.0.1, and a windowless viewer for the third seat.
# Both need the internet host in the program.
if(TARGET glimmora AND TARGET gmfakecam AND TARGET gm_signal_server AND EXISTS ${CMAKE_SOURCE_DIR}/inet/host.h)
  add_executable(inet_view_client ${CMAKE_CURRENT_LIST_DIR}/inet_view_client.cpp)
  target_include_directories(inet_view_client PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(inet_view_client PRIVATE gm_inet)
  set(_gm_inet_view_env "GLIMMORA=$<TARGET_FILE:glimmora>;FAKECAM_DIR=$<TARGET_FILE_DIR:gmfakecam>;SIGNAL=$<TARGET_FILE:gm_signal_server>;CLIENT=$<TARGET_FILE:inet_view_client>")
  if(GM_SANITIZE MATCHES address)
    # As for the other window tests: GTK's and GStreamer's leaks carry too few frames to
    # be told from ours here; every access is still checked.
    list(APPEND _gm_inet_view_env "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0")
  endif()
  add_test(NAME inet_view_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/inet_view_e2e.sh)
  set_tests_properties(inet_view_e2e PROPERTIES TIMEOUT 480 LABELS display
    ENVIRONMENT "${_gm_inet_view_env}")
endif()

# Run with tests/app/inet_view_bench.sh <this binary> <gm_signal_server>.
if(TARGET gm_signal_server AND EXISTS ${CMAKE_SOURCE_DIR}/inet/host.h)
  gm_add_benchmark(inet_view_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/inet_view_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/inet_view_bench_host.cpp
    ${CMAKE_SOURCE_DIR}/app/cam_capture.cpp LIBS gm_app_gtk gm_capture gm_inet)
endif()
