# Watching another copy on the LAN. Run the benchmark with
# tests/app/lan_watch_bench.sh <this binary> [seconds].
if(TARGET gm_app_gtk)
  gm_add_benchmark(lan_watch_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/lan_watch_bench.cpp
    LIBS gm_app_gtk gm_lan)
endif()

# Two copies of the real program in network namespaces of their own; needs root and the
# LAN discovery that lists one copy in the other's camera list.
if(TARGET glimmora AND TARGET gmfakecam AND EXISTS ${CMAKE_SOURCE_DIR}/discovery/mdns.h)
  set(_gm_lan_watch_env "GLIMMORA=$<TARGET_FILE:glimmora>;FAKECAM_DIR=$<TARGET_FILE_DIR:gmfakecam>")
  if(GM_SANITIZE MATCHES address)
    # As for the other window tests: GLib's start-up allocations escape the suppressions.
    list(APPEND _gm_lan_watch_env "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0")
  endif()
  add_test(NAME lan_watch_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/lan_watch_e2e.sh)
  # Alone: two desktops and two programs at once slow the other window tests into their
  # time-outs on a loaded machine.
  set_tests_properties(lan_watch_e2e PROPERTIES TIMEOUT 300 LABELS display SKIP_RETURN_CODE 77
    RUN_SERIAL TRUE ENVIRONMENT "${_gm_lan_watch_env}")
endif()
