# Both copies of the real program name an untrusted signalling service's certificate once.
if(TARGET glimmora AND TARGET gmfakecam AND TARGET gm_signal_server AND EXISTS ${CMAKE_SOURCE_DIR}/inet/host.h)
  set(_gm_signal_tls_env "GLIMMORA=$<TARGET_FILE:glimmora>;FAKECAM_DIR=$<TARGET_FILE_DIR:gmfakecam>;SIGNAL=$<TARGET_FILE:gm_signal_server>")
  if(GM_SANITIZE MATCHES address)
    # As for the other window tests: GTK's and GStreamer's leaks carry too few frames to
    # be told from ours here; every access is still checked.
    list(APPEND _gm_signal_tls_env "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0")
  endif()
  add_test(NAME signal_tls_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/signal_tls_e2e.sh)
  set_tests_properties(signal_tls_e2e PROPERTIES TIMEOUT 240 LABELS display
    ENVIRONMENT "${_gm_signal_tls_env}")
endif()
