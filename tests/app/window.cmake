gm_add_test(window_layout_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp LIBS gm_app_core)
gm_add_test(window_core_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_test.cpp LIBS gm_app_core)

# The real program under Xvfb and openbox with the fake camera; each case starts its own
# display, window manager and session bus.
if(TARGET glimmora AND TARGET gmfakecam)
  set(_gm_window_env "GLIMMORA=$<TARGET_FILE:glimmora>;FAKECAM_DIR=$<TARGET_FILE_DIR:gmfakecam>")
  if(GM_SANITIZE MATCHES address)
    # GLib is built without frame pointers, so a leak report from inside GTK or GStreamer
    # carries two frames and escapes the shared suppressions now and then. The window
    # core's own allocations are leak-checked by window_core_tests; here ASan and UBSan
    # still check every access.
    list(APPEND _gm_window_env "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0")
  endif()
  foreach(_gm_case first_start on_top zoom_pan single_instance unplug no_camera restore)
    add_test(NAME window_${_gm_case} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/window_test.sh ${_gm_case})
    set_tests_properties(window_${_gm_case} PROPERTIES TIMEOUT 120 LABELS display
      ENVIRONMENT "${_gm_window_env}")
  endforeach()
endif()
